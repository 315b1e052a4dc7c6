"""EVM(provider, rules="cancun"): Ethereum's transaction processing beside the
engine's own rules. The state tests check the rules broadly; these cases pin
what they cannot show: refusals, the records, the provider hooks, and that
the default rules stay as they were."""
import pickle

import pytest

import quorvelevm as q
from evm_asm import push

SENDER, TARGET, COINBASE, OTHER = "0x" + "a1" * 20, "0x" + "c0" * 20, "0x" + "cb" * 20, "0x" + "0e" * 20
BLOCK = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE)
STORE_ONE = bytes.fromhex(push(1) + push(0) + "55" + "00")  # SSTORE(0, 1)
STORE_ZERO = bytes.fromhex(push(0) + push(0) + "55" + "00")  # SSTORE(0, 0)


def chain_with(code=STORE_ONE, slot=None, sender_nonce=3, balance=10**18):
    chain = q.MockChain.load({SENDER: {"nonce": sender_nonce, "balance": balance, "code": b"", "storage": {}},
                              TARGET: {"nonce": 1, "balance": 0, "code": code,
                                       "storage": {} if slot is None else {0: slot}}})
    return chain


def call(**fields):
    args = dict(nonce=3, gas_limit=100_000, max_fee_per_gas=10, max_priority_fee_per_gas=2)
    args.update(fields)
    return q.Transaction.call(SENDER, TARGET, args.pop("data", b""), **args)


BLOB = b"\x01" + bytes(31)


@pytest.mark.parametrize("make, chain_args, reason", [
    (lambda: call(nonce=2), {}, "nonce too low"),
    (lambda: call(nonce=4), {}, "nonce too high"),
    (lambda: call(), {"sender_nonce": 2**64 - 1}, "nonce has max value"),
    (lambda: call(max_priority_fee_per_gas=11), {}, "max priority fee per gas higher than max fee per gas"),
    (lambda: call(max_fee_per_gas=6, max_priority_fee_per_gas=0), {}, "max fee per gas less than block base fee"),
    (lambda: call(max_fee_per_gas=0, max_priority_fee_per_gas=0, gas_price=6), {},
     "max fee per gas less than block base fee"),
    (lambda: call(gas_limit=30_000_001), {}, "gas limit reached"),
    (lambda: call(), {"balance": 100_000 * 10 - 1}, "insufficient funds for gas * price + value"),
    (lambda: call(value=1), {"balance": 100_000 * 10}, "insufficient funds for gas * price + value"),
    (lambda: call(gas_limit=21_000 + 16 * 4 - 1, data=b"\xff" * 4), {}, "intrinsic gas too low"),
    (lambda: call(gas_limit=21_000 + 2_400 + 3 * 1_900 - 1, access_list=[q.AccessListEntry(OTHER, [1, 2, 3])]), {},
     "intrinsic gas too low"),
    (lambda: q.Transaction.deploy(SENDER, bytes(49_153), gas_limit=10_000_000, nonce=3, max_fee_per_gas=10), {},
     "max initcode size exceeded"),
    (lambda: q.Transaction.deploy(SENDER, b"", nonce=3, max_fee_per_gas=10, blob_versioned_hashes=[BLOB],
                                  max_fee_per_blob_gas=1), {}, "blob transaction of type create"),
    (lambda: call(blob_versioned_hashes=[]), {}, "blob transaction missing blob hashes"),
    (lambda: call(blob_versioned_hashes=[BLOB] * 7, max_fee_per_blob_gas=1), {}, "too many blobs"),
    (lambda: call(blob_versioned_hashes=[b"\x02" + bytes(31)], max_fee_per_blob_gas=1), {},
     "blob version not supported"),
    (lambda: call(blob_versioned_hashes=[BLOB], max_fee_per_blob_gas=0), {},
     "max fee per blob gas less than block blob gas fee"),
])
def test_refused_transactions_write_nothing(make, chain_args, reason):
    chain = chain_with(code=bytes.fromhex("ef") if reason == "sender not an eoa" else STORE_ONE, **chain_args)
    before = chain.dump()
    with pytest.raises(q.InvalidTransaction) as info:
        q.EVM(chain, rules="cancun").execute(make(), BLOCK)
    assert str(info.value) == reason
    assert isinstance(info.value, ValueError)
    assert chain.dump() == before


def test_a_sender_with_code_is_refused():
    chain = chain_with()
    chain.set_code(SENDER, b"\x00")
    before = chain.dump()
    with pytest.raises(q.InvalidTransaction, match="^sender not an eoa$"):
        q.EVM(chain, rules="cancun").execute(call(), BLOCK)
    assert chain.dump() == before


@pytest.mark.parametrize("code, slot, own_gas, ethereum_gas, refund", [
    # A new slot: the engine's flat 100 against a cold 2,100 plus 20,000 for setting it.
    (STORE_ONE, None, 21_000 + 6 + 100, 21_000 + 6 + 2_100 + 20_000, 0),
    # Clearing a slot: 2,100 + 2,900, and 4,800 back (under the cap of a fifth).
    (STORE_ZERO, 5, 21_000 + 6 + 100, 21_000 + 6 + 2_100 + 2_900 - 4_800, 4_800),
    # SLOAD twice: the engine and Ethereum agree (cold 2,100, then warm 100).
    (bytes.fromhex(push(0) + "54" + push(0) + "54" + "00"), 5, 21_000 + 3 + 2_100 + 3 + 100,
     21_000 + 3 + 2_100 + 3 + 100, 0),
])
def test_the_same_code_under_both_rule_sets(code, slot, own_gas, ethereum_gas, refund):
    own = chain_with(code, slot)
    assert q.EVM(own).execute(call(), BLOCK).gas_used == own_gas
    assert own.get_balance(SENDER) == 10**18  # the engine's own rules charge no fees and keep the nonce
    assert own.dump()[q.Address(SENDER)]["nonce"] == 3

    ethereum = chain_with(code, slot)
    result = q.EVM(ethereum, rules="cancun").execute(call(), BLOCK)
    assert result.success and result.gas_used == ethereum_gas
    price = BLOCK.base_fee + 2
    assert ethereum.get_balance(SENDER) == 10**18 - ethereum_gas * price
    assert ethereum.get_balance(COINBASE) == ethereum_gas * 2  # the tip; the base fee is burnt
    assert ethereum.dump()[q.Address(SENDER)]["nonce"] == 4
    assert ethereum.state_root() != own.state_root()


def test_the_engine_rules_refuse_what_does_not_fit_their_widths():
    chain = chain_with()
    for tx, field in [(call(gas_limit=2**32), "gas_limit"),
                      (call(max_fee_per_gas=2**64), "max_fee_per_gas"),
                      (call(gas_price=2**64, max_fee_per_gas=0, max_priority_fee_per_gas=0), "gas_price"),
                      (call(data=bytes(65_536)), "calldata")]:
        with pytest.raises(ValueError, match=field):
            q.EVM(chain).simulate(tx, BLOCK)
    big = q.BlockInfo(number=10, base_fee=0, gas_limit=2**40)
    rich = chain_with(balance=2**200)
    assert q.EVM(rich, rules="cancun").simulate(call(gas_limit=2**32, max_fee_per_gas=0, max_priority_fee_per_gas=0),
                                                 big).success


FORKS = ("frontier", "homestead", "tangerine_whistle", "spurious_dragon", "byzantium", "constantinople", "petersburg",
         "istanbul", "berlin", "london", "paris", "shanghai", "cancun", "prague", "osaka")


def test_rules_are_named_and_read_back():
    chain = chain_with()
    assert q.EVM(chain).rules is None
    for name in FORKS:
        engine = q.EVM(chain, rules=name)
        assert engine.rules == name and engine.contract_creation
    known = ", ".join(f"'{name}'" for name in FORKS)
    for bad in ("merge", "Osaka", 1):
        with pytest.raises(ValueError, match=r"unknown rules .*; known: None \(the engine's own rules\), " + known):
            q.EVM(chain, rules=bad)


@pytest.mark.parametrize("number, timestamp, expected", [
    (0, 0, "frontier"),
    (1_149_999, 0, "frontier"), (1_150_000, 0, "homestead"),
    (2_463_000, 0, "tangerine_whistle"), (2_675_000, 0, "spurious_dragon"),
    (4_369_999, 0, "spurious_dragon"), (4_370_000, 0, "byzantium"),
    (7_280_000, 0, "petersburg"), (9_069_000, 0, "istanbul"), (12_244_000, 0, "berlin"),
    (12_965_000, 0, "london"), (15_537_393, 1_663_224_162, "london"), (15_537_394, 1_663_224_179, "paris"),
    (17_034_869, 1_681_338_443, "paris"), (17_034_870, 1_681_338_455, "shanghai"),
    (19_426_586, 1_710_338_123, "shanghai"), (19_426_587, 1_710_338_135, "cancun"),
    (22_431_083, 1_746_612_299, "cancun"), (22_431_084, 1_746_612_311, "prague"),
    (23_935_693, 1_764_798_539, "prague"), (23_935_694, 1_764_798_551, "osaka"),
])
def test_fork_at_follows_mainnets_schedule(number, timestamp, expected):
    assert q.fork_at(1, number, timestamp) == expected


def test_fork_at_knows_only_mainnet():
    with pytest.raises(ValueError, match="no fork schedule for chain id 5"):
        q.fork_at(5, 100, 0)


# Each fork's own instructions, first and last: an instruction that came
# later is undefined before (the call fails and spends its gas).
@pytest.mark.parametrize("code, first", [
    ("600060006000600060ff6000f4", "homestead"),                  # DELEGATECALL
    ("3d", "byzantium"),                                          # RETURNDATASIZE
    ("600060006000600060ff6000fa", "byzantium"),                  # STATICCALL
    ("600160011b", "constantinople"),                             # SHL
    ("303f", "constantinople"),                                   # EXTCODEHASH
    ("46", "istanbul"),                                           # CHAINID
    ("47", "istanbul"),                                           # SELFBALANCE
    ("48", "london"),                                             # BASEFEE
    ("5f", "shanghai"),                                           # PUSH0
    ("60005c", "cancun"),                                         # TLOAD
])
def test_instructions_arrive_with_their_fork(code, first):
    chain = chain_with(code=bytes.fromhex(code))
    legacy = q.Transaction.call(SENDER, TARGET, b"", nonce=3, gas_limit=100_000, gas_price=10)
    for name in FORKS:
        result = q.EVM(chain, rules=name).simulate(legacy, BLOCK)
        assert result.success == (FORKS.index(name) >= FORKS.index(first)), (name, result)


def test_block_hashes_and_removed_accounts_go_through_the_provider():
    # BLOCKHASH of the previous block, then a zero-value CALL to OTHER, an
    # existing empty account: touched and empty, it is removed (EIP-161).
    code = bytes.fromhex(push(9) + "40" + push(0) + "55"
                         + push(0) * 5 + "73" + OTHER[2:] + "5a" + "f1" + "00")

    class Provider(q.StateProvider):
        def __init__(self):
            q.StateProvider.__init__(self)
            self.deleted, self.slots = [], {}

        def get_account_info(self, address, block_number=0):
            return q.AccountInfo(address, 10**18 if address == q.Address(SENDER) else 0,
                                 3 if address == q.Address(SENDER) else 0)

        def get_contract_code(self, address):
            return code if address == q.Address(TARGET) else b""

        def get_block_hash(self, number):
            return number.to_bytes(32, "big")

        def update_account(self, address, info):
            return True

        def update_storage_slots(self, address, entries):
            self.slots.update(entries)
            return True

        def delete_account(self, address):
            self.deleted.append(address)

    p = Provider()
    assert q.EVM(p, rules="cancun").execute(call(), BLOCK).success
    assert p.slots == {0: 9}
    assert p.deleted == [q.Address(OTHER)]  # the sender and the paid coinbase are not empty

    chain = chain_with(code)
    chain.set_balance(OTHER, 0)  # exists, empty
    chain.set_block_hash(9, b"\x42" * 32)
    assert chain.get_block_hash(9) == b"\x42" * 32 and chain.get_block_hash(8) == bytes(32)
    assert q.EVM(chain, rules="cancun").execute(call(), BLOCK).success
    assert chain.get_storage(TARGET, 0) == int.from_bytes(b"\x42" * 32, "big")
    assert q.Address(OTHER) not in chain.dump()


def test_transactions_keep_their_new_fields_through_pickling():
    entry = q.AccessListEntry(OTHER, [1, 2**255])
    tx = q.Transaction.call(SENDER, TARGET, b"\x01", nonce=7, gas_limit=2**63, value=2**200,
                            max_fee_per_gas=2**100, max_priority_fee_per_gas=3, access_list=[entry],
                            blob_versioned_hashes=[BLOB, 2**250], max_fee_per_blob_gas=2**70)
    legacy = q.Transaction.call(SENDER, TARGET, gas_price=2**90)
    for t in (tx, legacy):
        back = pickle.loads(pickle.dumps(t))
        assert [getattr(back, f) for f in ("nonce", "gas_limit", "value", "gas_price", "max_fee_per_gas",
                                           "max_priority_fee_per_gas", "max_fee_per_blob_gas",
                                           "blob_versioned_hashes", "type", "calldata")] == \
               [getattr(t, f) for f in ("nonce", "gas_limit", "value", "gas_price", "max_fee_per_gas",
                                        "max_priority_fee_per_gas", "max_fee_per_blob_gas",
                                        "blob_versioned_hashes", "type", "calldata")]
        assert [pickle.dumps(e) for e in back.access_list] == [pickle.dumps(e) for e in t.access_list]
    assert (tx.type, legacy.type, tx.gas_price, legacy.gas_price) == (3, 0, None, 2**90)
    assert tx.blob_versioned_hashes == [BLOB, (2**250).to_bytes(32, "big")]
    assert pickle.dumps(tx.access_list[0]) == pickle.dumps(entry)
    with pytest.raises(ValueError, match="not both"):
        q.Transaction.call(SENDER, TARGET, gas_price=1, max_fee_per_gas=2)


def test_what_a_frame_warms_stays_warm_for_its_caller_only_when_it_succeeds():
    # A warms X, calls B (reads X, which is warm, and Y, which is cold; stops)
    # and C (reads Z; reverts), then measures BALANCE of Y and of Z: Y is
    # warm since B succeeded, Z is cold again since C failed.
    x, y, z = ("0x" + c * 20 for c in ("d1", "d2", "d3"))
    b, c = "0x" + "b0" * 20, "0x" + "cc" * 20

    def balance(address):
        return "73" + address[2:] + "3150"

    def call_to(address):
        return "6000" * 5 + "73" + address[2:] + "5af150"

    def measure(address, at):  # GAS, BALANCE, GAS: the access cost + 7, stored at memory `at`
        return "5a" + balance(address) + "5a" + "9003" + push(at) + "52"
    code_a = balance(x) + call_to(b) + call_to(c) + measure(y, 0) + measure(z, 32) + push(64) + push(0) + "f3"
    results = {}
    for rules in (None, "cancun"):
        chain = chain_with(bytes.fromhex(code_a))
        chain.set_code(b, bytes.fromhex(balance(x) + balance(y) + "00"))
        chain.set_code(c, bytes.fromhex(balance(z) + push(0) + push(0) + "fd"))
        r = q.EVM(chain, rules=rules).simulate(call(), BLOCK)
        assert r.success
        y_cost, z_cost = (int.from_bytes(r.return_data[i:i + 32], "big") - 7 for i in (0, 32))
        b_frame, c_frame = r.trace.children
        results[rules] = y_cost, z_cost, b_frame.gas_used, c_frame.success
    # Ethereum's 100 warm and 2,600 cold; in B, X is warm and Y cold.
    assert results["cancun"] == (100, 2_600, 3 + 100 + 2 + 3 + 2_600 + 2, False)
    own_y, own_z, _, own_c_success = results[None]
    assert own_y < own_z and not own_c_success


def fake_exponential(factor, numerator, denominator):
    """EIP-4844's own definition, in Python's integers."""
    i, output, accumulated = 1, 0, factor * denominator
    while accumulated > 0:
        output += accumulated
        accumulated = accumulated * numerator // (denominator * i)
        i += 1
    return output // denominator


def test_blob_base_fee_follows_each_blocks_excess_blob_gas():
    # BLOBBASEFEE returned by the contract, block after block: each excess
    # twice in a row (the second run may reuse the fee) and some again later
    # (a fee kept from one block must never serve another). The expected fee
    # is EIP-4844's fake_exponential.
    evm = q.EVM(chain_with(bytes.fromhex("4a" + push(0) + "52" + push(32) + push(0) + "f3")), rules="cancun")
    for excess in (0, 3_338_477, 3_338_477, 10 * 3_338_477, 10 * 3_338_477, 3_338_477, 0, 400_000_000, 400_000_000):
        block = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE, excess_blob_gas=excess)
        result = evm.simulate(call(), block)
        assert result.success, result.reason
        assert int.from_bytes(result.return_data, "big") == fake_exponential(1, excess, 3_338_477), excess


@pytest.mark.parametrize("excess", [600_000_000, 2**30, 2**48, 2**64 - 1])
def test_a_blob_base_fee_past_256_bits_is_saturated_and_refuses_every_blob_transaction(excess):
    # The fee's series was summed term by term until it ended: at 2^64 - 1
    # that never finished, and past about 5.9 * 10^8 it wrapped silently.
    block = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE, excess_blob_gas=excess)
    assert block.blob_base_fee == 2**256 - 1
    evm = q.EVM(chain_with(bytes.fromhex("4a" + push(0) + "52" + push(32) + push(0) + "f3")), rules="cancun")
    result = evm.simulate(call(), block)  # BLOBBASEFEE reads the saturated word
    assert result.success and int.from_bytes(result.return_data, "big") == 2**256 - 1
    with pytest.raises(q.InvalidTransaction, match="max fee per blob gas less than block blob gas fee"):
        evm.simulate(call(blob_versioned_hashes=[BLOB], max_fee_per_blob_gas=2**256 - 1), block)


def test_a_blob_base_fee_just_below_256_bits_is_exact():
    # 5 * 10^8 gives a 217-bit fee, which 256-bit intermediate terms got wrong.
    for excess in (500_000_000, 590_000_000):
        fee = q.BlockInfo(number=1, excess_blob_gas=excess).blob_base_fee
        assert fee == fake_exponential(1, excess, 3_338_477) and 200 < fee.bit_length() <= 256


@pytest.mark.parametrize("rules", [None, "cancun"])
def test_a_transfer_to_oneself_needs_only_the_value(rules):
    # Crediting before debiting wrapped the balance past 2^256 and then found it short.
    top = 2**256 - 1
    chain = q.MockChain.load({SENDER: {"nonce": 3, "balance": top, "code": b"", "storage": {}},
                              # calls itself with 2^255 and returns the call's flag
                              TARGET: {"nonce": 1, "balance": 2**255, "code": bytes.fromhex(
                                  push(0) * 4 + push(2**255) + "30" + "5a" + "f1" + push(0) + "52"
                                  + push(32) + push(0) + "f3"), "storage": {}}})
    evm = q.EVM(chain, rules=rules)
    to_self = q.Transaction.call(SENDER, SENDER, value=2**255, nonce=3, gas_limit=100_000, gas_price=0)
    result = evm.execute(to_self, q.BlockInfo(number=10, gas_limit=30_000_000, coinbase=COINBASE))
    assert result.success, result.reason
    assert chain.get_balance(SENDER) == top
    result = evm.simulate(q.Transaction.call(SENDER, TARGET, nonce=4 if rules else 3, gas_limit=1_000_000,
                                             gas_price=0), q.BlockInfo(number=10, gas_limit=30_000_000))
    assert result.success and result.return_data == (1).to_bytes(32, "big")
    too_much = q.Transaction.call(SENDER, SENDER, value=top, nonce=4 if rules else 3, gas_limit=100_000, gas_price=7)
    if rules:  # the gas leaves less than the value
        with pytest.raises(q.InvalidTransaction, match="insufficient funds"):
            evm.simulate(too_much, BLOCK)
    else:
        assert evm.simulate(too_much, BLOCK).success


@pytest.mark.parametrize("code, succeeds", [(STORE_ONE, True), (bytes.fromhex(push(0) * 2 + "fd"), False)])
def test_balance_changes_include_the_gas_the_sender_paid(code, succeeds):
    # The sender's balance was read before the run's record began, so its
    # purchase of gas (and the refund) never showed.
    chain = chain_with(code)
    result = q.EVM(chain, rules="cancun").simulate(call(value=5), BLOCK)
    assert result.success == succeeds
    price = BLOCK.base_fee + 2
    sent = 5 if succeeds else 0
    paid = result.gas_used * price
    assert result.balance_changes == {
        q.Address(SENDER): (10**18, 10**18 - paid - sent),
        q.Address(COINBASE): (0, result.gas_used * 2),
        **({q.Address(TARGET): (0, 5)} if succeeds else {}),
    }


@pytest.mark.parametrize("chain_id", [1, 2**32, 2**64 - 1])
def test_chain_ids_have_64_bits(chain_id):
    # CHAINID, stored: SSTORE(0, CHAINID)
    chain = chain_with(code=bytes.fromhex("46" + push(0) + "55" + "00"))
    block = q.BlockInfo(number=10, base_fee=7, gas_limit=30_000_000, coinbase=COINBASE, chain_id=chain_id)
    assert block.chain_id == chain_id and pickle.loads(pickle.dumps(block)).chain_id == chain_id
    assert q.EVM(chain, rules="cancun").execute(call(), block).success
    assert chain.get_storage(TARGET, 0) == chain_id
