"""Whole blocks: EVM.apply_block on a public blockchain test's blocks (read
from ../shared), what it returns, and what it refuses with nothing written.
The blockchain-test runner over every file is the main test (the test
command); these show the API's own promises."""
import json
import pathlib

import pytest

import quorvelevm as q
from quorvelevm import blocktest

FIXTURE = (pathlib.Path(__file__).resolve().parents[3] / "shared" / "ethereum-tests" / "BlockchainTests" /
           "ValidBlocks" / "bcEIP1559" / "burnVerify.json")
pytestmark = pytest.mark.skipif(not FIXTURE.exists(), reason="../shared/ethereum-tests is not beside the project")


@pytest.fixture
def burn():
    """The genesis chain and the decoded blocks of burnVerify (Cancun, 7 blocks of 1 to 5 transactions)."""
    test = json.loads(FIXTURE.read_text())["burnVerify_Cancun"]
    chain = q.MockChain.load({a: blocktest._account(a, v) for a, v in test["pre"].items()})
    genesis = q.Block.from_rlp(bytes.fromhex(test["genesisRLP"][2:])).header
    blocks = [q.Block.from_rlp(bytes.fromhex(b["rlp"][2:])) for b in test["blocks"]]
    return chain, genesis, blocks, test


def test_apply_block_rebuilds_the_header_and_gives_receipts(burn):
    chain, parent, blocks, test = burn
    for block, expected in zip(blocks, test["blocks"]):
        result = q.EVM(chain, rules="cancun").apply_block(block.header, block.transactions, parent=parent,
                                                          withdrawals=block.withdrawals)
        assert result.hash == block.header.hash == bytes.fromhex(expected["blockHeader"]["hash"][2:])
        assert result.state_root == chain.state_root() == bytes.fromhex(expected["blockHeader"]["stateRoot"][2:])
        assert result.receipts_root == bytes.fromhex(expected["blockHeader"]["receiptTrie"][2:])
        assert result.gas_used == block.header.gas_used == result.receipts[-1].cumulative_gas_used
        assert len(result.receipts) == len(block.transactions) == len(expected["transactions"])
        # Each transaction decodes to the sender the file names.
        assert [q.Transaction.from_raw(t).sender for t in block.transactions] == [
            q.Address(t["sender"]) for t in expected["transactions"]]
        parent = block.header


@pytest.mark.parametrize("change, reason", [
    (dict(rules="shanghai"), "header: blob fields against the fork"),
    (dict(skip=1), "header: number not its parent's plus one"),
    (dict(rich=True), "state root mismatch"),
    (dict(drop_last_transaction=True), "gas used mismatch"),
    (dict(chain_id=5), "transaction 0: chain id not the chain's"),
])
def test_a_refused_block_writes_nothing(burn, change, reason):
    chain, genesis, blocks, _ = burn
    if change.get("rich"):
        chain.set_balance("0x" + "99" * 20, 1)
    before = chain.dump()
    parent, block = genesis, blocks[change.get("skip", 0)]
    transactions = block.transactions[:-1] if change.get("drop_last_transaction") else block.transactions
    with pytest.raises(q.InvalidBlock, match=reason):
        q.EVM(chain, rules=change.get("rules", "cancun")).apply_block(block.header, transactions, parent=parent,
                                                                      withdrawals=block.withdrawals,
                                                                      chain_id=change.get("chain_id", 1))
    assert chain.dump() == before


def test_a_block_that_does_not_decode_names_the_field(burn):
    raw = burn[2][0].header.rlp
    for data, reason in [(b"\xc1\xc0", "header.parentHash: missing"),
                         (b"\xc0", "header: missing"),
                         (raw, "header: expected a list"),  # a header is not a block
                         (raw[:-1], "block: truncated")]:
        with pytest.raises(ValueError, match="^Block.from_rlp: " + reason):
            q.Block.from_rlp(data)
    with pytest.raises(ValueError, match="^BlockHeader.from_rlp: header: unexpected bytes after the last field"):
        q.BlockHeader.from_rlp(raw + b"\x00")
    assert q.BlockHeader.from_rlp(raw).hash == burn[2][0].header.hash

