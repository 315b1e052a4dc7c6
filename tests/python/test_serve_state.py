"""The service over a saved state at known headers: the state methods geth
answers (prestateTracer, eth_createAccessList, eth_getProof, storage values,
block getters, fees), its strict reading of inputs, and its block
parameters. Expected answers are written by hand from geth's documented
behaviour; proofs are checked with py-trie."""
import json

import pytest
import rlp
from eth_utils import keccak
from trie import HexaryTrie
from web3 import Web3

import quorvelevm as q
from quorvelevm.serve import Running, Service, open_service
from evm_asm import call, memory, push

USER, T, FRESH, REVERTER, FAR, COINBASE = ("0x" + b * 20 for b in ("aa", "10", "20", "30", "40", "c0"))
CHILD = "0x" + keccak(rlp.encode([bytes.fromhex(T[2:]), 1]))[12:].hex()  # what T's CREATE makes
INIT = bytes.fromhex(push(9) + push(0) + "55" + "00")  # the child: SSTORE(0, 9), no code
# T reads slot 1, writes slot 2, asks FRESH's balance, calls REVERTER (which
# writes its slot 0, asks FAR's balance and reverts), then CREATEs the child.
T_CODE = bytes.fromhex(push(1) + "5450" + push(5) + push(2) + "55" + "73" + FRESH[2:] + "3150" + call("f1", REVERTER)
                       + memory(INIT) + push(len(INIT)) + push(0) + push(0) + "f050" + "00")
REVERTER_CODE = bytes.fromhex(push(1) + push(0) + "55" + "73" + FAR[2:] + "3150" + push(0) + push(0) + "fd")
# BASEFEE returned.
BASEFEE = "0x" + "50" * 20
BASEFEE_CODE = bytes.fromhex("48" + push(0) + "52" + push(32) + push(0) + "f3")


def word(n):
    return "0x%064x" % n


def chain():
    c = q.MockChain.load({
        USER: {"balance": 10**18, "nonce": 3},
        T: {"code": T_CODE, "nonce": 1, "storage": {1: 7}},
        REVERTER: {"code": REVERTER_CODE},
        BASEFEE: {"code": BASEFEE_CODE},
    })
    return c


def headers(count=3, base_fee=7, start=100):
    """Cancun headers (July 2024 on mainnet's schedule), each hashed from its fields."""
    out, parent = [], "0x" + "00" * 32
    for i in range(count):
        h = {"number": hex(start + i), "parentHash": parent, "sha3Uncles": "0x" + keccak(rlp.encode([])).hex(),
             "miner": COINBASE, "stateRoot": word(i + 1), "transactionsRoot": word(0), "receiptsRoot": word(0),
             "logsBloom": "0x" + "00" * 256, "difficulty": "0x0", "timestamp": hex(1_720_000_000 + 12 * i),
             "gasLimit": hex(30_000_000), "gasUsed": hex(20_000_000), "extraData": "0x", "mixHash": word(5),
             "nonce": "0x" + "00" * 8, "baseFeePerGas": hex(base_fee), "withdrawalsRoot": word(0),
             "blobGasUsed": "0x0", "excessBlobGas": "0x0", "parentBeaconBlockRoot": word(0), "transactions": []}
        if i == count - 1:  # the head: six blobs, and an excess that prices them
            h["blobGasUsed"], h["excessBlobGas"] = hex(6 * 131072), hex(10_000_000)
        h["hash"] = "0x" + q.BlockHeader.from_rpc(h).hash.hex()
        out.append(h)
        parent = h["hash"]
    return out


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    chain().save(root / "state.json")
    (root / "headers.json").write_text(json.dumps(headers()))
    return root / "state.json", root / "headers.json"


@pytest.fixture(scope="module")
def served(files):
    service = open_service(state=str(files[0]), headers=str(files[1]), rules="head", chain_id=1, workers=2)
    with Running(service) as running:
        yield running


def rpc(url, method, *params):
    import urllib.request
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": list(params)}).encode()
    request = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=30) as response:
        return json.loads(response.read())


def test_prestate_tracer_lists_what_geth_lists(served):
    code_hash = "0x" + keccak(T_CODE).hex()
    reverter_hash = "0x" + keccak(REVERTER_CODE).hex()
    traced = rpc(served.url, "debug_traceCall", {"from": USER, "to": T}, "latest",
                 {"tracer": "prestateTracer"})["result"]
    # Everything looked at, before the call: the reverted frame's accounts
    # too; the child, empty before its creation, left out.
    assert traced == {
        T: {"balance": "0x0", "code": "0x" + T_CODE.hex(), "codeHash": code_hash, "nonce": 1,
            "storage": {word(1): word(7), word(2): word(0)}},
        FRESH: {"balance": "0x0"},
        REVERTER: {"balance": "0x0", "code": "0x" + REVERTER_CODE.hex(), "codeHash": reverter_hash,
                   "storage": {word(0): word(0)}},
        FAR: {"balance": "0x0"},
        USER: {"balance": hex(10**18), "nonce": 3},
        COINBASE: {"balance": "0x0"},
    }
    assert list(traced) == sorted(traced)  # in address order, as Go writes maps
    diff = rpc(served.url, "debug_traceCall", {"from": USER, "to": T}, "latest",
               {"tracer": "prestateTracer", "tracerConfig": {"diffMode": True}})["result"]
    assert diff == {
        "post": {T: {"nonce": 2, "storage": {word(2): word(5)}},
                 CHILD: {"nonce": 1, "storage": {word(0): word(9)}},
                 USER: {"nonce": 4}},
        "pre": {T: {"balance": "0x0", "code": "0x" + T_CODE.hex(), "codeHash": code_hash, "nonce": 1},
                USER: {"balance": hex(10**18), "nonce": 3}},
    }


def test_create_access_list_runs_until_the_list_holds(served):
    answer = rpc(served.url, "eth_createAccessList", {"from": USER, "to": T}, "latest")["result"]
    entries = {e["address"]: e["storageKeys"] for e in answer["accessList"]}
    # The sender and the recipient are left out as accounts, not their slots;
    # CREATE names no account, the child's SSTORE does.
    assert entries == {T: [word(1), word(2)], FRESH: [], REVERTER: [word(0)], FAR: [],
                       CHILD: [word(0)]}
    assert [e["address"] for e in answer["accessList"]] == sorted(entries)
    # The gas is that of the call carrying the list.
    engine = served.service.evm
    tx = q.Transaction.call(USER, T, b"", gas_limit=30_000_000, nonce=3, access_list=[
        q.AccessListEntry(e["address"], [int(k, 16) for k in e["storageKeys"]]) for e in answer["accessList"]])
    assert int(answer["gasUsed"], 16) == engine.simulate_bundle([tx], served.service.block)[0].gas_used
    assert "error" not in answer
    # A revert: the list so far, with geth's error text.
    reverted = rpc(served.url, "eth_createAccessList", {"from": USER, "to": REVERTER})["result"]
    assert reverted["accessList"] == [{"address": REVERTER, "storageKeys": [word(0)]},
                                      {"address": FAR, "storageKeys": []}]
    assert reverted["error"] == "execution reverted"
    # Without fees geth fills in those it suggests, so the sender pays for its gas: one without ether cannot.
    broke = rpc(served.url, "eth_createAccessList", {"from": "0x" + "99" * 20, "to": T})["error"]
    assert broke["code"] == -32000 and "insufficient funds" in broke["message"]


def test_get_proof_checks_against_the_state_root(served, files):
    chain = q.MockChain.open(files[0])
    root = chain.state_root()
    for account, keys in ((T, [1, 2, 2**255]), (USER, []), ("0x" + "ab" * 20, [1])):
        proof = rpc(served.url, "eth_getProof", account, [word(k) for k in keys], "latest")["result"]
        # A short key is read as geth reads it, and shown back as a quantity.
        short = rpc(served.url, "eth_getProof", account, [hex(k) for k in keys], "latest")["result"]
        assert [e["key"] for e in short["storageProof"]] == [hex(k) for k in keys]
        assert [e["proof"] for e in short["storageProof"]] == [e["proof"] for e in proof["storageProof"]]
        nodes = [rlp.decode(bytes.fromhex(n[2:])) for n in proof["accountProof"]]
        found = HexaryTrie.get_from_proof(root, keccak(bytes.fromhex(account[2:])), nodes)
        if account == "0x" + "ab" * 20:
            assert found == b"" and proof["balance"] == "0x0" and proof["codeHash"] == "0x" + keccak(b"").hex()
            continue
        nonce, balance, storage_root, code_hash = rlp.decode(found)
        assert (int.from_bytes(nonce, "big"), int.from_bytes(balance, "big")) == (
            int(proof["nonce"], 16), int(proof["balance"], 16))
        assert "0x" + storage_root.hex() == proof["storageHash"] and "0x" + code_hash.hex() == proof["codeHash"]
        for key, entry in zip(keys, proof["storageProof"]):
            value = HexaryTrie.get_from_proof(storage_root, keccak(key.to_bytes(32, "big")),
                                              [rlp.decode(bytes.fromhex(n[2:])) for n in entry["proof"]])
            assert entry["key"] == word(key)
            assert int.from_bytes(rlp.decode(value) if value else b"", "big") == int(entry["value"], 16) == \
                chain.get_storage(account, key)


def test_state_files_round_trip_and_geth_dumps_load(tmp_path):
    saved = chain()
    saved.save(tmp_path / "state.json")
    assert q.MockChain.open(tmp_path / "state.json").dump() == saved.dump()
    # geth dump's form: balances in decimal, slot values in hex without 0x (minimal), its own hashes beside.
    geth = {"root": "0x" + saved.state_root().hex(), "accounts": {
        str(a).lower(): {
            "balance": str(v["balance"]), "nonce": v["nonce"], "root": word(0), "codeHash": word(0),
            "code": "0x" + v["code"].hex(),
            "storage": {word(k): x.to_bytes((x.bit_length() + 7) // 8, "big").hex() for k, x in v["storage"].items()}}
        for a, v in saved.dump().items()}}
    geth["accounts"][T]["storage"][word(3)] = "10"  # 16, not ten
    saved.set_storage(T, 3, 16)
    geth["root"] = "0x" + saved.state_root().hex()
    (tmp_path / "geth.json").write_text(json.dumps(geth))
    assert q.MockChain.open(tmp_path / "geth.json").dump() == saved.dump()
    geth["root"] = word(1)
    (tmp_path / "wrong.json").write_text(json.dumps(geth))
    with pytest.raises(ValueError, match="the file says 0x0+1"):
        q.MockChain.open(tmp_path / "wrong.json")
    (tmp_path / "bad.json").write_text('{"accounts": {"0x12": {}}}')
    with pytest.raises(ValueError):
        q.MockChain.open(tmp_path / "bad.json")


def test_web3_reads_blocks_fees_and_state_at_the_head(served):
    w3 = Web3(Web3.HTTPProvider(served.url))
    chain_headers = headers()
    head = w3.eth.get_block("latest")
    assert head["number"] == 102 and head["hash"].to_0x_hex() == chain_headers[-1]["hash"]
    assert w3.eth.get_block(chain_headers[0]["hash"])["number"] == 100
    assert rpc(served.url, "eth_getBlockByNumber", "0x63", False)["result"] is None  # not served
    assert w3.eth.syncing is False
    assert w3.eth.gas_price == 7 + 10**9 and w3.eth.max_priority_fee == 10**9
    history = w3.eth.fee_history(2, "latest", [50])
    # 20M of 30M used: the next base fee rises by a 16th of a third of 7, at least 1.
    assert history["oldestBlock"] == 101 and history["baseFeePerGas"] == [7, 7, 8]
    assert history["reward"] == [[0], [0]]
    from test_ethereum_rules import fake_exponential

    raw = rpc(served.url, "eth_feeHistory", "0x2", "latest", [])["result"]
    # Cancun's schedule: 3 blobs a block targeted, 6 at most; the next excess grows by what the head used above 3.
    assert [int(f, 16) for f in raw["baseFeePerBlobGas"]] == [
        1, fake_exponential(1, 10_000_000, 3338477), fake_exponential(1, 10_000_000 + 3 * 131072, 3338477)]
    assert raw["blobGasUsedRatio"] == [0.0, 1.0]
    assert w3.eth.get_storage_at(T, 1) == (7).to_bytes(32, "big")
    assert rpc(served.url, "eth_getStorageValues", {T: [word(1), word(2)], USER: []}, "latest")["result"] == {
        T: [word(7), word(0)], USER: []}
    # BLOCKHASH of an earlier header answers its hash; the block by hash names the head's state.
    hasher = "0x" + "60" * 20
    blockhash = "0x" + push(101) + "40" + push(0) + "52" + push(32) + push(0) + "f3"
    assert rpc(served.url, "eth_call", {"to": hasher}, "latest", {hasher: {"code": blockhash}})["result"] == \
        chain_headers[1]["hash"]
    by_hash = {"blockHash": chain_headers[-1]["hash"]}
    assert rpc(served.url, "eth_getBalance", USER, by_hash)["result"] == hex(10**18)
    assert served.service.evm.rules == "cancun"  # the head's fork by mainnet's schedule (July 2024)


def test_eth_call_uses_the_base_fee_only_when_the_call_pays_one(served):
    free = rpc(served.url, "eth_call", {"to": BASEFEE}, "latest")["result"]
    paid = rpc(served.url, "eth_call", {"from": USER, "to": BASEFEE, "maxFeePerGas": "0x10"}, "latest")["result"]
    assert (int(free, 16), int(paid, 16)) == (0, 7)
    low = rpc(served.url, "eth_call", {"from": USER, "to": BASEFEE, "gasPrice": "0x6"}, "latest")["error"]
    assert low["code"] == -32000 and "less than block base fee" in low["message"]
    # The estimate takes block overrides too: a block's gas limit bounds it.
    small = rpc(served.url, "eth_estimateGas", {"from": USER, "to": T}, "latest", None, {"gasLimit": "0x10000"})
    assert small["error"] == {"code": -32000, "message": "gas required exceeds allowance (65536)"}


LONG_KEY = "0x" + "01" * 33


@pytest.mark.parametrize("method, params, code", [
    ("eth_getBalance", [USER, "0x0100"], -32602),  # a leading zero
    ("eth_getBalance", [USER, "0x"], -32602),
    ("eth_getBalance", [USER, "100"], -32602),  # no 0x
    ("eth_getBalance", [USER, "0x999"], -32000),  # header not found
    ("eth_getBalance", [USER, "0x64"], -32000),  # a served header whose state is not served
    ("eth_getBalance", [USER, {"blockHash": word(1)}], -32000),
    ("eth_getBalance", [USER, {"blockHash": headers()[-1]["hash"], "blockNumber": "0x66"}], -32602),
    ("eth_getBalance", ["0x" + "aa" * 19, "latest"], -32602),
    ("eth_getStorageAt", [T, LONG_KEY, "latest"], -32602),
    ("eth_getStorageValues", [{T: [word(1)[:-2]]}, "latest"], -32602),  # 31 bytes
    ("eth_getStorageValues", [{T: [word(i) for i in range(1025)]}, "latest"], -32602),
    ("eth_call", [{"to": T, "gas": "0x010"}, "latest"], -32602),
    ("eth_call", [{"to": T, "input": "0x123"}, "latest"], -32602),  # odd length
    ("eth_call", [{"to": T, "colour": "red"}, "latest"], -32602),
    ("eth_call", [{"to": T, "gasPrice": "0x1", "maxFeePerGas": "0x1"}, "latest"], -32000),  # geth's own check
    ("eth_call", [{"to": T, "data": "0x01", "input": "0x02"}, "latest"], -32000),
    ("eth_call", [{"to": T}, "latest", {T: {"stateDiff": {LONG_KEY: word(1)}}}], -32602),
    ("eth_call", [{"to": T}, "latest", {T: {"storage": {}}}], -32602),  # not a field of geth's overrides
    ("eth_createAccessList", [{"to": T, "accessList": [{"address": T, "storageKeys": ["0x1"]}]}], -32602),
    ("eth_getProof", [T, [LONG_KEY], "latest"], -32602),
    ("debug_traceCall", [{"to": T}, "latest", {"tracer": "4byteTracer"}], -32602),
    ("eth_feeHistory", ["0x2", "0x999", []], -32000),
    ("eth_feeHistory", ["0x2", "latest", [10, 5]], -32000),  # percentiles out of order: geth's plain error
])
def test_inputs_are_read_as_geth_reads_them(served, method, params, code):
    answer = rpc(served.url, method, *params)
    assert answer["error"]["code"] == code, answer


def test_results_without_access_records_refuse_the_state_tracers():
    result = q.EVM(chain(), rules="cancun").simulate_bundle([q.Transaction.call(USER, T, b"")], q.BlockInfo())[0]
    for read in (lambda: result.to_prestate_tracer(), lambda: result.access_list):
        with pytest.raises(ValueError, match="record_access=True"):
            read()


def test_a_service_without_headers_still_answers_its_head():
    service = Service(chain(), q.BlockInfo(number=9, chain_id=2**40), rules="osaka")
    assert service.call_one({"jsonrpc": "2.0", "id": 1, "method": "eth_getBalance",
                             "params": [USER, {"blockNumber": "0x9"}]})["result"] == hex(10**18)
    assert service.call_one({"jsonrpc": "2.0", "id": 1, "method": "eth_chainId", "params": []})["result"] == \
        hex(2**40)
    assert service.call_one({"jsonrpc": "2.0", "id": 1, "method": "eth_getBlockByNumber",
                             "params": ["latest", False]})["result"] is None


LOGGER = "0x" + "70" * 20
LOGGER_CODE = "0x" + push(0xBEEF) + push(0) + "52" + push(0xAA) + push(32) + push(0) + "a1" + "00"  # LOG1


def bloom_of(logs):
    bloom = bytearray(256)
    for log in logs:
        for item in [bytes.fromhex(log["address"][2:])] + [bytes.fromhex(t[2:]) for t in log["topics"]]:
            h = keccak(item)
            for i in (0, 2, 4):
                bit = int.from_bytes(h[i:i + 2], "big") & 2047
                bloom[255 - bit // 8] |= 1 << (bit % 8)
    return bytes(bloom)


def test_simulate_v1_blocks_hash_and_root_what_they_hold(served):
    """Each block checked field by field against an encoding of its own made
    here with pyrlp and py-trie: the header's hash, the unsigned
    transactions (geth's EIP-1559 form with no signature) and their root,
    the receipts' root and bloom, the size; gaps filled; parents chained."""
    head = headers()[-1]
    payload = {"blockStateCalls": [
        {"stateOverrides": {LOGGER: {"code": LOGGER_CODE}},
         "calls": [{"from": USER, "to": LOGGER}, {"from": USER, "to": REVERTER}, {"from": USER, "to": T}]},
        {"blockOverrides": {"number": hex(105), "baseFeePerGas": "0x3"},
         "calls": [{"from": USER, "to": BASEFEE, "maxFeePerGas": "0x10", "maxPriorityFeePerGas": "0x1"}]},
    ], "returnFullTransactions": True}
    blocks = rpc(served.url, "eth_simulateV1", payload, "latest")["result"]
    assert [b["number"] for b in blocks] == ["0x67", "0x68", "0x69"]  # 104 fills the gap
    assert [b["parentHash"] for b in blocks] == [head["hash"], blocks[0]["hash"], blocks[1]["hash"]]
    assert [int(b["timestamp"], 16) - int(head["timestamp"], 16) for b in blocks] == [12, 24, 36]
    nonce = 3
    for block in blocks:
        fields = [block[k] for k in ("parentHash", "sha3Uncles", "miner", "stateRoot", "transactionsRoot",
                                     "receiptsRoot", "logsBloom")]
        numbers = [block[k] for k in ("difficulty", "number", "gasLimit", "gasUsed", "timestamp")]
        tail = [block[k] for k in ("baseFeePerGas", "withdrawalsRoot", "blobGasUsed", "excessBlobGas",
                                   "parentBeaconBlockRoot")]
        raw = ([bytes.fromhex(f[2:]) for f in fields] + [int(n, 16) for n in numbers]
               + [b"", bytes.fromhex(block["mixHash"][2:]), bytes(8)]
               + [int(tail[0], 16), bytes.fromhex(tail[1][2:]), int(tail[2], 16), int(tail[3], 16),
                  bytes.fromhex(tail[4][2:])])
        assert "0x" + keccak(rlp.encode(raw)).hex() == block["hash"]
        encoded, receipts, cumulative = [], [], 0
        for j, (tx, result) in enumerate(zip(block["transactions"], block["calls"])):
            assert tx["from"] == USER and int(tx["nonce"], 16) == nonce
            nonce += 1
            body = [int(tx["chainId"], 16), nonce - 1, int(tx["maxPriorityFeePerGas"], 16),
                    int(tx["maxFeePerGas"], 16), int(tx["gas"], 16), bytes.fromhex(tx["to"][2:]), 0, b"", [], 0, 0, 0]
            typed = b"\x02" + rlp.encode(body)
            assert "0x" + keccak(typed).hex() == tx["hash"]
            encoded.append(typed)
            cumulative += int(result["gasUsed"], 16)
            logs = [[bytes.fromhex(log["address"][2:]), [bytes.fromhex(t[2:]) for t in log["topics"]],
                     bytes.fromhex(log["data"][2:])] for log in result["logs"]]
            assert all(log["transactionHash"] == tx["hash"] and log["blockHash"] == block["hash"]
                       for log in result["logs"])
            receipts.append(b"\x02" + rlp.encode([int(result["status"], 16), cumulative, bloom_of(result["logs"]),
                                                  logs]))
        for items, root in ((encoded, "transactionsRoot"), (receipts, "receiptsRoot")):
            trie = HexaryTrie({})
            for j, item in enumerate(items):
                trie[rlp.encode(j)] = item
            assert "0x" + trie.root_hash.hex() == block[root], root
        assert block["logsBloom"] == "0x" + bloom_of([log for c in block["calls"] for log in c["logs"]]).hex()
        assert int(block["gasUsed"], 16) == cumulative
        assert int(block["size"], 16) == len(rlp.encode([raw, encoded, [], []]))  # typed: as byte strings
    first, _, last = blocks
    logged, reverted, stored = first["calls"]
    assert [(log["address"], log["data"], log["logIndex"]) for log in logged["logs"]] == [
        (LOGGER, word(0xBEEF), "0x0")]
    assert reverted["status"] == "0x0" and reverted["error"]["code"] == 3
    # T's call clears nothing but writes: its gas before the refund is at least what it used.
    assert int(stored["maxUsedGas"], 16) >= int(stored["gasUsed"], 16)
    # A call that pays a gas price sees the block's base fee (overridden to 3); the price is 1 + 3.
    assert last["baseFeePerGas"] == "0x3" and last["calls"][0]["returnData"] == word(3)
    assert last["transactions"][0]["gasPrice"] == "0x4"
    # The state root is the one the same calls leave on the chain, run one by one.
    chain_after = chain()
    chain_after.set_code(LOGGER, bytes.fromhex(LOGGER_CODE[2:]))
    engine = q.EVM(chain_after, rules="cancun")
    for nonce, to in enumerate((LOGGER, REVERTER, T), start=3):
        engine.execute(q.Transaction.call(USER, to, b"", gas_limit=1_000_000, nonce=nonce),
                       q.BlockInfo(number=103, coinbase=COINBASE, chain_id=1))
    assert first["stateRoot"] == "0x" + chain_after.state_root().hex()


# ecrecover's input for a known signature and the address it recovers.
ECRECOVER_IN = ("0x456e9aea5e197a1f1af7a3e85a3212fa4049a3ba34c2289b4c860fc0b0c64ef3"
                "000000000000000000000000000000000000000000000000000000000000001c"
                "9242685bf161793cc25603c231bc2f568eb630ea16aa137d2664ac8038825608"
                "4f8ae3bd7535248d0bd448298cc2e2071e56992d0774dc340c368ae950852ada")
ECRECOVER_OUT = word(0x7156526FBD7A3C72969B54F64E42C10FBB768C8A)


@pytest.mark.parametrize("overrides, to, answer", [
    ({}, "0x" + "00" * 19 + "01", ECRECOVER_OUT),
    # Moved: the precompile answers at its new address, and its old one runs the code given there.
    ({"0x" + "00" * 19 + "01": {"movePrecompileToAddress": "0x" + "12" * 20}}, "0x" + "12" * 20, ECRECOVER_OUT),
    ({"0x" + "00" * 19 + "01": {"movePrecompileToAddress": "0x" + "12" * 20, "code": "0x" + BASEFEE_CODE.hex()}},
     "0x" + "00" * 19 + "01", word(0)),
    # Only overriding a precompile's address makes it run the code given.
    ({"0x" + "00" * 19 + "01": {"code": "0x" + BASEFEE_CODE.hex()}}, "0x" + "00" * 19 + "01", word(0)),
])
def test_state_overrides_move_precompiles_as_geth_does(served, overrides, to, answer):
    assert rpc(served.url, "eth_call", {"to": to, "input": ECRECOVER_IN}, "latest", overrides)["result"] == answer


@pytest.mark.parametrize("overrides", [
    {T: {"movePrecompileToAddress": "0x" + "12" * 20}},  # not a precompile
    {"0x" + "00" * 19 + "01": {"movePrecompileToAddress": T}, T: {"balance": "0x1"}},  # onto an overridden account
])
def test_precompile_moves_that_geth_refuses_are_refused(served, overrides):
    error = rpc(served.url, "eth_call", {"to": T}, "latest", overrides)["error"]
    assert error["code"] == -32602 and ("not a precompile" in error["message"] or "overridden" in error["message"])


def test_simulate_v1_moves_precompiles_in_its_blocks(served):
    moved = {"0x" + "00" * 19 + "01": {"movePrecompileToAddress": "0x" + "12" * 20}}
    payload = {"blockStateCalls": [{"stateOverrides": moved, "calls": [{"to": "0x" + "12" * 20, "input": ECRECOVER_IN}]},
                                   {"calls": [{"to": "0x" + "12" * 20, "input": ECRECOVER_IN}]}]}
    first, second = rpc(served.url, "eth_simulateV1", payload, "latest")["result"]
    assert first["calls"][0]["returnData"] == ECRECOVER_OUT
    assert second["calls"][0]["returnData"] == "0x"  # a block's overrides hold for that block alone


def test_precompiles_move_only_under_ethereum_rules():
    moved = {"0x" + "00" * 19 + "01": {"movePrecompileToAddress": "0x" + "12" * 20}}
    with pytest.raises(ValueError, match="needs Ethereum's rules"):
        q.EVM(chain()).simulate_bundle([q.Transaction.call(USER, T, b"")], q.BlockInfo(), state_overrides=moved)
