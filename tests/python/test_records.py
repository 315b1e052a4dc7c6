"""Record classes: constructors, defaults, conversions, reprs and errors."""
import pytest

import _quorvelevm as q

ZERO = "0x" + "0" * 40
A = "0x" + "12" * 20


def test_block_info_defaults_and_properties():
    b = q.BlockInfo()
    assert (b.number, b.timestamp, b.base_fee, b.gas_limit, b.chain_id) == (0, 0, 0, 30000000, 1)
    assert b.coinbase == ZERO and b.randao == 0
    assert repr(b) == "BlockInfo(number=0, timestamp=0, base_fee=0, gas_limit=30000000, chain_id=1)"
    b.coinbase = "ab" * 20
    b.randao = "0x10"
    b.number = 2**64 - 1
    assert (b.coinbase.to_hex(), b.randao, b.number) == ("0x" + "Ab" * 20, 16, 2**64 - 1)
    full = q.BlockInfo(5, 6, 7, 8, 9, A, 2**255)
    assert (full.number, full.timestamp, full.base_fee, full.gas_limit, full.chain_id) == (5, 6, 7, 8, 9)
    assert (full.coinbase, full.randao) == (q.Address(A), 2**255)
    named = q.BlockInfo(randao=2**255, coinbase=A, chain_id=9, gas_limit=8, base_fee=7, timestamp=6, number=5)
    assert repr(named) == repr(full) and (named.coinbase, named.randao) == (full.coinbase, full.randao)
    built = "".join(["num", "ber"])  # a keyword that is equal to the name but not the interned str
    assert q.BlockInfo(**{built: 5}).number == 5


@pytest.mark.parametrize("make, exc, message", [
    (lambda: q.BlockInfo(chain_id=2**64), TypeError, None),
    (lambda: q.BlockInfo(number=-1), TypeError, "BlockInfo() argument 'number' must be an int in [0, 2**64)"),
    (lambda: q.BlockInfo(number=1.5), TypeError, None),
    (lambda: setattr(q.BlockInfo(), "coinbase", None), TypeError, None),
    (lambda: setattr(q.BlockInfo(), "randao", None), TypeError, "expected int or hex string for uint256"),
    (lambda: q.BlockInfo(coinbase="0x1", randao=-1), ValueError,
     "Ethereum address hex string with 0x prefix must be 42 characters long"),
    (lambda: q.AccountInfo("0x1", "0x10"), ValueError,
     "Ethereum address hex string with 0x prefix must be 42 characters long"),
    (lambda: q.AccountInfo("0x1", "zz"), ValueError, "invalid hex string for uint256"),  # balance first
    (lambda: q.AccountInfo(None, -1), ValueError, "integer does not fit in uint256"),
    (lambda: q.AccountInfo(None, "zz"), ValueError, "invalid hex string for uint256"),
    (lambda: q.Transaction(), TypeError, None),
    (lambda: q.SimulationResult(), TypeError, None),
    (lambda: q.CallTraceEntry(), TypeError, None),
    (lambda: q.EventTrace(), TypeError, None),
    (lambda: q.Transaction.call(None, None, 5), TypeError, "Object of type 'int' is not an instance of 'buffer'"),
    (lambda: q.Transaction.call(None, None, value=2**256), ValueError, "integer does not fit in uint256"),
    (lambda: q.Transaction.call(None, None, gas_limit=2**64), TypeError,
     "call() argument 'gas_limit' must be an int in [0, 2**64)"),
    # Argument binding of the constructors that match keywords themselves.
    (lambda: q.BlockInfo(1, 2, 3, 4, 5, None, None, 8, None, 10), TypeError,
     "BlockInfo() takes at most 9 arguments (10 given)"),
    (lambda: q.BlockInfo(1, number=2), TypeError, "BlockInfo() got multiple values for argument 'number'"),
    (lambda: q.BlockInfo(nmber=2), TypeError, "BlockInfo() got an unexpected keyword argument 'nmber'"),
    (lambda: q.Transaction.call(None), TypeError, "call() missing required argument 'to'"),
    (lambda: q.Transaction.call(to=None, data=b""), TypeError, "call() missing required argument 'from_'"),
    (lambda: q.TransactionBuilder(None, data="text"), TypeError,
     "Object of type 'str' is not an instance of 'buffer'"),
    (lambda: q.AccessListEntry(None, "0x01"), TypeError, None),
    (lambda: q.AccessListEntry(None, [None]), TypeError, "expected int or hex string for uint256"),
])
def test_conversion_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message:
        assert str(info.value) == message


def test_account_info():
    a = q.AccountInfo(None)
    assert (a.address, a.balance, a.next_nonce) == (q.Address(ZERO), 0, 0)
    b = q.AccountInfo("0x" + "0" * 39 + "1", 10, 3)
    assert repr(b) == "AccountInfo(address='0x" + "0" * 39 + "1', balance=10, next_nonce=3)"
    b.balance = 2**256 - 1
    b.next_nonce = 7
    assert (b.balance, b.next_nonce) == (2**256 - 1, 7)


def test_transaction_call():
    t = q.Transaction.call(None, None)
    assert t.hash == "0x" + "0" * 64
    assert t.sender == t.from_ == t.recipient == t.to == ZERO
    assert (t.gas_limit, t.nonce, t.value, t.calldata) == (1000000, 0, 0, b"")
    assert repr(t) == ("Transaction(sender='" + ZERO + "', recipient='" + ZERO +
                       "', nonce=0, gas_limit=1000000, value=0, calldata_len=0)")
    u = q.Transaction.call(A, "0x" + "34" * 20, bytes([1, 2]), nonce=4, gas_limit=5, value=2**64 + 7)
    assert (u.sender, u.recipient, u.calldata, u.nonce, u.gas_limit, u.value) == \
           (q.Address(A), q.Address("34" * 20), b"\x01\x02", 4, 5, 2**64 + 7)
    deploy = q.Transaction.deploy(A, b"\x00")
    assert deploy.to is None and repr(deploy).startswith(f"Transaction(sender='{q.Address(A)}', recipient=None, ")
    big = q.Transaction.call(A, A, bytes(70000))
    assert len(big.calldata) == 70000 and big.calldata == bytes(70000)
    named = q.Transaction.call(to="0x" + "34" * 20, from_=A, max_priority_fee_per_gas=5, max_fee_per_gas=4, value=3,
                               gas_limit=2, nonce=1, data=b"\x05")
    assert (named.sender, named.recipient, named.calldata, named.nonce, named.gas_limit, named.value) == \
           (q.Address(A), q.Address("34" * 20), b"\x05", 1, 2, 3)


def test_transaction_builder():
    b = q.TransactionBuilder(None)
    assert b.dst == ZERO and b.nonce == 0
    t = b.build()
    assert (t.sender, t.gas_limit, t.value) == (q.Address(ZERO), 21000, 0)
    b2 = q.TransactionBuilder(A, value=2**64 + 5, data=bytearray(b"\xaa"), nonce=9)
    t2 = b2.build(from_=A)
    assert (t2.value, t2.calldata, t2.nonce, t2.sender) == (2**64 + 5, b"\xaa", 9, q.Address(A))
    b2.dst = "0x" + "56" * 20
    assert t2.recipient == A and b2.build().recipient == "0x" + "56" * 20
    entry = q.AccessListEntry(A, (1, "0x02", 3.0))
    assert isinstance(entry, q.AccessListEntry)
    q.AccessListEntry(A, (k for k in range(3)))
    q.AccessListEntry(A, {1: 2}.keys())


def test_results_and_traces_from_a_run():
    chain = q.MockChain()
    # LOG2 of 2 bytes, then a CALL to an account without code, then RETURN(0, 3).
    code = bytes.fromhex("61abcd600052" "6007" "6009" "6002" "601e" "a2"
                         "600060006000600060007334" + "34" * 19 + "61fffff1" "50" "60036000f3")
    chain.set_code(A, code)
    events = []

    class T(q.Tracer):
        def on_contract_call(self, state, trace):
            events.append(trace)

        def on_event_log(self, state, log):
            events.append(log)

    r = chain.simulate(A, None, trace=T())
    assert r.success and r.return_data == b"\x00\x00\x00" and r.reason == ""
    assert repr(r) == "SimulationResult(success=True, gas_used=%d, reason='', return_data_len=3)" % r.gas_used
    log, call = events
    assert (log.src, log.topics, log.data) == (q.Address(A), [9, 7], b"\xab\xcd")
    assert log.topics is not log.topics
    assert repr(log) == "EventTrace(src='" + q.Address(A).to_hex() + "', num_topics=2, data_len=2)"
    assert (call.src, call.dst, call.calldata, call.returndata, call.gas_used, call.success) == \
           (q.Address(A), q.Address("34" * 20), b"", b"", 0, True)
    assert repr(call) == ("CallTraceEntry(src='" + q.Address(A).to_hex() + "', dst='" +
                          q.Address("34" * 20).to_hex() + "', gas_used=0, success=True, calldata_len=0, "
                          "returndata_len=0)")
    chain.set_code(A, bytes.fromhex("60006000fd"))
    failed = chain.simulate(A, None)
    assert (failed.success, failed.reason, failed.return_data) == (False, "Reverted", b"")
