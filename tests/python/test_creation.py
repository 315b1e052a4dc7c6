"""Contract creation, opt-in: deployments, CREATE, CREATE2 and SELFDESTRUCT."""
import json
import pathlib

import pytest
import rlp
from Crypto.Hash import keccak

import quorvelevm as q
from evm_asm import call, memory, push

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
TOKEN = json.loads((DATA / "contracts.json").read_text())["contracts"]["Token"]
DEPLOYER = "0x" + "d0" * 20
FACTORY = "0x" + "fa" * 20
BLOCK = q.BlockInfo(number=1)
ZERO = q.Address("0x" + "00" * 20)


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def create_address(sender, nonce):
    return q.Address(keccak256(rlp.encode([q.Address(sender).to_bytes(), nonce]))[12:])


def wrapper(runtime):
    """Init code without a constructor: copies the runtime code after it and returns it."""
    return bytes.fromhex(f"61{len(runtime):04x}80610{13:03x}600039" "6000f3") + runtime


def create_op(init, op="f0", value=0, salt=0):
    """Puts init code in memory, CREATE (f0) or CREATE2 (f5) with it; leaves the address on the stack."""
    return memory(init) + (push(salt) if op == "f5" else "") + push(len(init)) + push(0) + push(value) + op


RETURN_TOP = "600052" "60206000f3"


def factory_chain(code, balance=10**18):
    chain = q.MockChain()
    chain.set_balance(DEPLOYER, 10**20)
    chain.set_code(FACTORY, bytes.fromhex(code))
    chain.set_balance(FACTORY, balance)
    return chain


def run_factory(chain, value=0):
    tx = q.Transaction.call(DEPLOYER, FACTORY, b"", gas_limit=5_000_000, value=value)
    return q.EVM(chain, contract_creation=True).execute(tx, BLOCK)


def returned_address(result):
    return q.Address(result.return_data[12:])


@pytest.mark.parametrize("sender,salt,init,expected", [  # the examples of EIP-1014
    ("0xdeadbeef00000000000000000000000000000000", 0, "00", "0xB928f69Bb1D91Cd65274e3c79d8986362984fDA3"),
    ("0xdeadbeef00000000000000000000000000000000", 0xfeed << 144, "00", "0xD04116cDd17beBE565EB2422F2497E06cC1C9833"),
    ("0x00000000000000000000000000000000deadbeef", 0xcafebabe, "deadbeef",
     "0x60f3f640a8508fC6a86d45DF051962668E1e8AC7"),
    ("0x00000000000000000000000000000000deadbeef", 0xcafebabe, "deadbeef" * 11,
     "0x1d8bfDC5D46DC4f61D6b6115972536eBE6A8854C"),
])
def test_create2_addresses(sender, salt, init, expected):
    chain = factory_chain("00")
    # Init code that returns nothing still creates an (empty) account at the address.
    chain.set_code(sender, bytes.fromhex(create_op(bytes.fromhex(init), "f5", salt=salt) + RETURN_TOP))
    tx = q.Transaction.call(DEPLOYER, sender, b"", gas_limit=5_000_000)
    result = q.EVM(chain, contract_creation=True).simulate(tx, BLOCK)
    # Invalid init code (0x00 is STOP, 0xde is undefined) still yields the address when it succeeds.
    if result.trace.children[0].success:
        assert returned_address(result) == q.Address(expected)
    assert result.trace.children[0].kind == "CREATE2"
    assert result.trace.children[0].dst == q.Address(expected)
    salt_bytes = salt.to_bytes(32, "big")
    independent = keccak256(b"\xff" + q.Address(sender).to_bytes() + salt_bytes + keccak256(bytes.fromhex(init)))[12:]
    assert q.Address(independent) == q.Address(expected)


def test_deploying_the_token_and_calling_it():
    runtime = bytes.fromhex(TOKEN["runtimeBytecode"][2:])
    chain = q.MockChain()
    chain.set_balance(DEPLOYER, 10**18)
    chain.update_account(q.Address(DEPLOYER), q.AccountInfo(DEPLOYER, 10**18, next_nonce=7))
    result = chain.deploy(DEPLOYER, wrapper(runtime), value=5)
    assert result.success, result.reason
    address = result.created_address
    assert address == create_address(DEPLOYER, 7)
    assert chain.get_code(address) == runtime
    assert chain.get_account_info(address).next_nonce == 1 and chain.get_balance(address) == 5
    assert chain.get_account_info(q.Address(DEPLOYER)).next_nonce == 8
    assert result.trace.kind == "CREATE" and result.trace.dst == address
    balance_of = bytes.fromhex(TOKEN["selectors"]["balanceOf(address)"][2:]) + bytes(12) + q.Address(DEPLOYER).to_bytes()
    call = chain.simulate(address, DEPLOYER, balance_of)
    assert call.success and int.from_bytes(call.return_data, "big") == 0
    # The next deployment from the same sender gets the next nonce's address.
    assert chain.deploy(DEPLOYER, wrapper(b"\x00")).created_address == create_address(DEPLOYER, 8)


def test_create_and_create2_from_a_factory():
    child = wrapper(bytes.fromhex("602a60005260206000f3"))  # returns 42
    code = create_op(child) + "50" + create_op(child, "f5", salt=7) + RETURN_TOP
    chain = factory_chain(code)
    result = run_factory(chain)
    assert result.success, result.reason
    first = create_address(FACTORY, 0)
    second = q.Address(keccak256(b"\xff" + q.Address(FACTORY).to_bytes() + (7).to_bytes(32, "big") +
                                 keccak256(child))[12:])
    assert returned_address(result) == second
    assert [(c.kind, c.dst, c.success) for c in result.trace.children] == [("CREATE", first, True),
                                                                          ("CREATE2", second, True)]
    for a in (first, second):
        assert chain.get_code(a) == bytes.fromhex("602a60005260206000f3")
        assert chain.get_account_info(a).next_nonce == 1
        assert int.from_bytes(chain.simulate(a, DEPLOYER).return_data, "big") == 42
    assert chain.get_account_info(q.Address(FACTORY)).next_nonce == 2
    # The same CREATE2 again collides: 0 on the stack, nothing changes.
    again = factory_chain(create_op(child, "f5", salt=7) + RETURN_TOP)
    assert returned_address(run_factory(again)) == second
    repeat = run_factory(again)
    assert repeat.success and returned_address(repeat) == ZERO


@pytest.mark.parametrize("case", ["init code too large", "code too large", "code starts with 0xEF",
                                  "value above the balance", "init code reverts"])
def test_creations_that_fail(case):
    if case == "init code too large":
        code = push(0) + push(49153) + push(0) + push(0) + "f0" + RETURN_TOP
    elif case == "code too large":  # returns 24577 zero bytes
        code = create_op(bytes.fromhex(push(24577) + push(0) + "f3")) + RETURN_TOP
    elif case == "code starts with 0xEF":
        code = create_op(bytes.fromhex(push(0xEF) + push(0) + "53" + push(1) + push(0) + "f3")) + RETURN_TOP
    elif case == "value above the balance":
        code = create_op(wrapper(b"\x00"), value=10**18 + 1) + RETURN_TOP
    else:
        code = create_op(bytes.fromhex(push(0) + push(0) + "fd")) + RETURN_TOP
    chain = factory_chain(code)
    result = run_factory(chain)
    if case == "init code too large":  # the creating frame itself fails
        assert not result.success and result.reason == "Init code too large"
        return
    assert result.success and returned_address(result) == ZERO
    created = create_address(FACTORY, 0)
    assert chain.get_code(created) == b"" and chain.get_balance(created) == 0
    nonce = chain.get_account_info(q.Address(FACTORY)).next_nonce
    assert nonce == (0 if case == "value above the balance" else 1)


def test_selfdestruct_in_and_out_of_the_creating_transaction():
    beneficiary = "0x" + "be" * 20
    # Runtime: SSTORE(1, 1) then SELFDESTRUCT(beneficiary).
    destruct = bytes.fromhex(push(1) + push(1) + "55" + "73" + beneficiary[2:] + "ff")
    # In the creating transaction: create with 100 wei, call it, it goes.
    code = create_op(wrapper(destruct), value=100) + "600060006000600060008561fffff1" + "50" + RETURN_TOP
    chain = factory_chain(code)
    result = run_factory(chain)
    assert result.success, result.reason
    child = returned_address(result)
    assert chain.get_code(child) == b"" and chain.get_balance(child) == 0
    assert chain.get_storage(child, 1) == 0 and chain.get_account_info(child).next_nonce == 0
    assert chain.get_balance(beneficiary) == 100
    # Out of it: the balance moves, the code and storage stay.
    later = factory_chain(create_op(wrapper(destruct), value=100) + RETURN_TOP)
    created = returned_address(run_factory(later))
    tx = q.Transaction.call(DEPLOYER, created, b"", gas_limit=100_000)
    assert q.EVM(later, contract_creation=True).execute(tx, BLOCK).success
    assert later.get_balance(beneficiary) == 100 and later.get_balance(created) == 0
    assert later.get_code(created) == destruct and later.get_storage(created, 1) == 1


def test_the_default_engine_keeps_not_implemented():
    for op, text in (("f0", "CREATE (0xF0)"), ("f5", "CREATE2 (0xF5)"), ("ff", "SELFDESTRUCT (0xFF)")):
        chain = factory_chain(push(0) * 4 + op)
        assert q.EVM(chain).simulate(q.Transaction.call(DEPLOYER, FACTORY, b""), BLOCK).reason == \
               f"Not implemented: {text}"
        assert chain.simulate(FACTORY, DEPLOYER).reason == f"Not implemented: {text}"
    deploy = q.Transaction.deploy(DEPLOYER, wrapper(b"\x00"))
    assert deploy.to is None and deploy.is_deployment
    with pytest.raises(ValueError, match="contract_creation=True"):
        q.EVM(factory_chain("00")).execute(deploy, BLOCK)
    with pytest.raises(ValueError, match="contract_creation=True"):
        factory_chain("00").simulate(deploy, BLOCK)
    assert q.EVM(factory_chain("00"), contract_creation=True).simulate(deploy, BLOCK).created_address == \
           create_address(DEPLOYER, 0)


def test_creation_gas_does_not_depend_on_depth_and_a_deposit_out_of_gas_spends_only_the_frame():
    # What the outer frame pays around its call must not change when the callee creates.
    outer = "0x" + "0e" * 20

    def outer_cost(factory_code):
        chain = factory_chain(factory_code)
        chain.set_code(outer, bytes.fromhex(call("f1", FACTORY)))
        tx = q.Transaction.call(DEPLOYER, outer, b"", gas_limit=5_000_000)
        result = q.EVM(chain, contract_creation=True).execute(tx, BLOCK)
        assert result.success and result.trace.children[0].success
        return result.gas_used - result.trace.children[0].gas_used

    child = wrapper(bytes.fromhex("602a60005260206000f3"))
    assert outer_cost(create_op(child) + RETURN_TOP) == outer_cost(push(0) + RETURN_TOP)

    # Code of 24,000 zero bytes costs 4.8 million gas to deposit: more than any frame here has.
    big = bytes.fromhex(push(24000) + push(0) + "f3")
    chain = factory_chain(create_op(big) + RETURN_TOP)
    tx = q.Transaction.call(DEPLOYER, FACTORY, b"", gas_limit=100_000)
    result = q.EVM(chain, contract_creation=True).execute(tx, BLOCK)
    assert result.success and returned_address(result) == ZERO  # CREATE pushed 0 and the caller went on
    creation = result.trace.children[0]
    assert not creation.success and creation.reason == "Out of gas"
    assert result.gas_used < 100_000 + 2_949_120
    deployed = factory_chain("00").deploy(DEPLOYER, big, gas=100_000)
    assert not deployed.success and deployed.gas_used <= 100_000 + 2_949_120


def test_the_rules_switch_knows_the_engines_own_rules():
    chain = factory_chain("00")
    assert q.EVM(chain).rules is None and q.EVM(chain, rules=None).rules is None
    with pytest.raises(ValueError, match="unknown rules 'olympic'; known: None"):
        q.EVM(chain, rules="olympic")


RELAY, MIDDLE = "0x" + "e1" * 20, "0x" + "e2" * 20
COINBASE = "0x" + "cb" * 20  # warm in the top frame, so in every frame below it
FRESH = "0x" + "77" * 20


def own_costs(frame, path=""):
    """Each frame's gas beside what its children used, by path ("", "0", "0.0", ...)."""
    costs = {path: frame.gas_used - sum(c.gas_used for c in frame.children)}
    for i, child in enumerate(frame.children):
        costs.update(own_costs(child, f"{path}.{i}".lstrip(".")))
    return costs


@pytest.mark.parametrize("name, layout, looked_up_by", [
    # A code lookup in a callee.
    ("EXTCODESIZE in a callee",
     lambda t: {RELAY: call("f1", MIDDLE), MIDDLE: "73" + t[2:] + "3b50" "00"}, ["", "0"]),
    # The target lookup of a value CALL from a static frame; the callee fails on the value.
    ("value CALL from a static frame",
     lambda t: {RELAY: call("fa", MIDDLE), MIDDLE: call("f1", t, value=1) + "00", t: "00"}, ["", "0"]),
    # A relay calling a relay calling a factory that creates.
    ("CREATE at depth 2",
     lambda t: {RELAY: call("f1", MIDDLE), MIDDLE: call("f1", t),
                t: create_op(wrapper(b"\x00")) + "50" "00"}, ["", "0"]),
])
def test_a_cold_code_lookup_is_charged_in_each_frame_of_the_chain(name, layout, looked_up_by):
    # The same run with the looked-up address fresh, and with it one every
    # frame has seen (the coinbase): each frame whose lookup went through it
    # pays 2,500 more on its own counter, and no other frame pays anything.
    def costs(target):
        chain = q.MockChain()
        chain.set_balance(DEPLOYER, 10**20)
        for address, code in layout(target).items():
            chain.set_code(address, bytes.fromhex(code))
            chain.set_balance(address, 10**6)
        tx = q.Transaction.call(DEPLOYER, RELAY, b"", gas_limit=5_000_000)
        result = q.EVM(chain, contract_creation=True).simulate(
            tx, q.BlockInfo(number=1, coinbase=COINBASE))
        assert result.success, name
        return own_costs(result.trace)

    fresh, seen = costs(FRESH), costs(COINBASE)
    assert fresh.keys() == seen.keys()
    assert {path: fresh[path] - seen[path] for path in fresh} == \
           {path: 2500 if path in looked_up_by else 0 for path in fresh}
