"""A local JSON-RPC simulation service: eth_call, eth_estimateGas,
eth_simulateV1 and debug_traceCall (callTracer) over a fork of a node's state
or an empty in-memory chain, for any Ethereum client (web3.py, ethers, viem,
cast).

    python -m quorvelevm serve [--rpc URL] [--block N] [--host 127.0.0.1] [--port 8545]
                               [--rules osaka] [--cache PATH] [--workers N]
                               [--gas-cap 50000000] [--call-timeout 5] [--read-timeout 30]
                               [--max-request-size 5242880]

Runs go to a pool of native threads (the engine lets the interpreter lock go
while it runs), so concurrent requests proceed in parallel. Built on aiohttp.

Every request is bounded, as geth bounds its own: a call's gas is capped
(`gas_cap`), each request's runs must end within `call_timeout` seconds (the
run is stopped, error -32000 "execution aborted (timeout = 5s)"), a body must
arrive within `read_timeout` seconds and be at most `max_request_size`
bytes, at most `CONCURRENT_BODIES` bodies are read at once, a batch holds at
most `MAX_BATCH` calls and eth_simulateV1 at most `MAX_SIMULATE_BLOCKS`
blocks. Memory per request follows from the gas cap: EVM memory costs gas.
"""
from __future__ import annotations

import asyncio
import json
import math
import os
import signal
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, cast

from _quorvelevm import (AccessListEntry, Address, BlockInfo, EVM, ExecutionReverted, InvalidTransaction, MockChain,
                         RunCancelled, RunLimit, SimulationResult, StateProvider, Status,
                         Transaction, Withdrawal, __version__, keccak256)

from quorvelevm import _rpc_params as p
from quorvelevm._rpc_params import INVALID_PARAMS, SERVER_ERROR, RpcFailure
from quorvelevm._types import Rules

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND = -32700, -32600, -32601
REVERTED = 3
# eth_simulateV1's traceTransfers: ETH moves logged as ERC-20 transfers from this address.
TRANSFER_LOG_ADDRESS = "0x" + "ee" * 20
TRANSFER_TOPIC = "0x" + keccak256(b"Transfer(address,address,uint256)").hex()

DEFAULT_GAS_CAP = 50_000_000  # geth's RPCGasCap
DEFAULT_CALL_TIMEOUT = 5.0  # seconds; geth's RPCEVMTimeout
DEFAULT_READ_TIMEOUT = 30.0  # seconds for a request's headers (and idle keep-alive) and for its body
DEFAULT_MAX_REQUEST_SIZE = 5 * 1024 * 1024  # bytes, geth's
CONCURRENT_BODIES = 32  # request bodies read at once: with the size, the bound on upload memory
MAX_BATCH = 1000  # calls in one batch, geth's
MAX_SIMULATE_BLOCKS = 256  # eth_simulateV1's blocks, and the span of their numbers, geth's
MAX_STORAGE_VALUES = 1024  # slots in one eth_getStorageValues, geth's
MAX_FEE_HISTORY = 1024  # blocks in one eth_feeHistory, geth's
MAX_ACCESS_LIST_ROUNDS = 32  # runs eth_createAccessList makes before it answers with the last list
DEFAULT_TIP = 10**9  # wei: the tip suggested without transactions to learn from (1 gwei)

# eth_simulateV1's error codes, as Ethereum's execution APIs number them.
NONCE_TOO_LOW, NONCE_TOO_HIGH, BASE_FEE_TOO_LOW, INTRINSIC_GAS_TOO_LOW, INSUFFICIENT_FUNDS = (
    -38010, -38011, -38012, -38013, -38014)
BLOCK_GAS_LIMIT_REACHED, BLOCK_NUMBER_NOT_INCREASING, BLOCK_TIME_NOT_INCREASING = -38015, -38020, -38021
SENDER_NOT_EOA, INIT_CODE_TOO_LARGE, CLIENT_LIMIT_EXCEEDED = -38024, -38025, -38026
# The engine's refusals (Ethereum's reasons) by their code.
_REFUSAL_CODES = (("nonce too low", NONCE_TOO_LOW), ("nonce too high", NONCE_TOO_HIGH),
                  ("nonce has max value", NONCE_TOO_HIGH), ("less than block base fee", BASE_FEE_TOO_LOW),
                  ("intrinsic gas too low", INTRINSIC_GAS_TOO_LOW), ("insufficient funds", INSUFFICIENT_FUNDS),
                  ("sender not an eoa", SENDER_NOT_EOA), ("max initcode size exceeded", INIT_CODE_TOO_LARGE),
                  ("gas limit reached", BLOCK_GAS_LIMIT_REACHED))
_OVERRIDE_FIELDS = frozenset(("balance", "nonce", "code", "state", "stateDiff", "movePrecompileToAddress"))


def _hex(n: int) -> str:
    return hex(n)


def duration(seconds: float) -> str:
    """A time as geth writes it in its errors (Go's durations): 5s, 1.5s, 500ms."""
    return f"{seconds:g}s" if seconds >= 1 else f"{seconds * 1000:g}ms"


def _not_json(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _finite(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text} is out of range")
    return value


def parse_json(body: bytes) -> Any:
    """A request body as JSON proper: no NaN, Infinity or numbers that overflow to them.
    ValueError (RecursionError for nesting too deep) when it is not."""
    return json.loads(body, parse_constant=_not_json, parse_float=_finite)


def _data(b: bytes) -> str:
    return "0x" + b.hex()


def _overrides(value: Any, field: str) -> dict[str, Any] | None:
    """geth's state overrides, checked as geth reads them, in the form the engine takes."""
    if value is None:
        return None
    out: dict[str, Any] = {}
    for account, o in p.obj(value, field).items():
        where = f"{field}.{account}"
        entry = p.obj(o, where)
        unknown = sorted(set(entry) - _OVERRIDE_FIELDS)
        if unknown:
            raise p.invalid(f"{where}.{unknown[0]}", "unknown field")
        if "state" in entry and "stateDiff" in entry:
            raise p.invalid(where, "has both state and stateDiff")
        checked: dict[str, Any] = {}
        if "code" in entry:
            checked["code"] = p.data(entry["code"], f"{where}.code")
        if "balance" in entry:
            checked["balance"] = p.quantity(entry["balance"], f"{where}.balance")
        if "nonce" in entry:
            checked["nonce"] = p.quantity(entry["nonce"], f"{where}.nonce", 64)
        if "movePrecompileToAddress" in entry:
            checked["movePrecompileToAddress"] = p.address(entry["movePrecompileToAddress"],
                                                           f"{where}.movePrecompileToAddress")
        for key in ("state", "stateDiff"):
            if key in entry:
                checked[key] = {p.word(k, f"{where}.{key}"): p.word(v, f"{where}.{key}.{k}")
                                for k, v in p.obj(entry[key], f"{where}.{key}").items()}
        out[p.address(account, field)] = checked
    return out


def _block_overrides(value: Any, field: str = "blockOverrides", simulate: bool = False) -> dict[str, Any] | None:
    """geth's block overrides; beaconRoot and withdrawals only for eth_simulateV1, as geth has them."""
    if value is None:
        return None
    out: dict[str, Any] = {}
    for key, v in p.obj(value, field).items():
        where = f"{field}.{key}"
        if key == "feeRecipient":
            out[key] = p.address(v, where)
        elif key == "prevRandao" or (simulate and key == "beaconRoot"):
            out[key] = p.word(v, where)
        elif key in ("number", "time", "gasLimit"):
            out[key] = p.quantity(v, where, 64)
        elif key in ("baseFeePerGas", "blobBaseFee"):
            out[key] = p.quantity(v, where)
        elif simulate and key == "withdrawals":
            items = [p.obj(w, f"{where}[{i}]") for i, w in enumerate(p.array(v, where))]
            out[key] = [Withdrawal(p.quantity(w.get("index"), f"{where}[{i}].index", 64),
                                   p.quantity(w.get("validatorIndex"), f"{where}[{i}].validatorIndex", 64),
                                   p.address(w.get("address"), f"{where}[{i}].address"),
                                   p.quantity(w.get("amount"), f"{where}[{i}].amount", 64))
                        for i, w in enumerate(items)]
        else:
            raise p.invalid(where, "unknown or unsupported field")
    return out


def _effective_price(call: dict[str, Any], base_fee: int) -> int:
    """The gas price geth gives a call's message: its gasPrice, else
    min(maxFeePerGas, maxPriorityFeePerGas + base fee) when either is set, else 0."""
    if "gasPrice" in call:
        return p.quantity(call["gasPrice"], "gasPrice")
    cap = p.quantity(call.get("maxFeePerGas", "0x0"), "maxFeePerGas")
    tip = p.quantity(call.get("maxPriorityFeePerGas", "0x0"), "maxPriorityFeePerGas")
    return min(cap, tip + base_fee) if cap or tip else 0


class Service:
    """The JSON-RPC methods over one engine and one pinned block (the head),
    with the headers of the blocks up to it when they are known."""

    def __init__(self, provider: StateProvider, block: BlockInfo, *, rules: Rules | None = "osaka",
                 workers: int = 8, gas_cap: int = DEFAULT_GAS_CAP,
                 call_timeout: float | None = DEFAULT_CALL_TIMEOUT,
                 headers: list[dict[str, Any]] | None = None) -> None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be an int >= 1, got {workers!r}")
        if isinstance(gas_cap, bool) or not isinstance(gas_cap, int) or gas_cap < 0:
            raise ValueError(f"gas_cap must be an int >= 0 (0: no cap), got {gas_cap!r}")
        if call_timeout is not None and not call_timeout > 0:
            raise ValueError(f"call_timeout must be a number of seconds > 0 or None, got {call_timeout!r}")
        self.provider, self.block = provider, block
        self.evm = EVM(provider, rules=rules)
        self.gas_cap, self.call_timeout = gas_cap, call_timeout
        # The served headers, oldest first, the last the head's; by number and by hash.
        self.headers = list(headers or [])
        if self.headers and int(self.headers[-1]["number"], 16) != block.number:
            raise ValueError(f"the last header is of block {self.headers[-1]['number']}, the head is {block.number}")
        self._by_number = {int(h["number"], 16): h for h in self.headers}
        self._by_hash = {h["hash"].lower(): h for h in self.headers if "hash" in h}
        self.pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="quorvelevm-rpc")
        # The limits of the requests running now, cancelled together when the service stops.
        self._running: set[RunLimit] = set()
        self._running_lock = threading.Lock()
        self.stopping = False
        self.methods: dict[str, Callable[[list[Any]], Any]] = {
            "eth_call": self.eth_call, "eth_estimateGas": self.eth_estimate_gas,
            "eth_createAccessList": self.eth_create_access_list,
            "eth_simulateV1": self.eth_simulate_v1, "debug_traceCall": self.debug_trace_call,
            "debug_traceTransaction": self.debug_trace_transaction,
            "eth_chainId": lambda _: _hex(self.block.chain_id), "net_version": lambda _: str(self.block.chain_id),
            "eth_blockNumber": lambda _: _hex(self.block.number), "eth_syncing": lambda _: False,
            "eth_getBalance": self.eth_get_balance, "eth_getCode": self.eth_get_code,
            "eth_getStorageAt": self.eth_get_storage_at, "eth_getStorageValues": self.eth_get_storage_values,
            "eth_getTransactionCount": self.eth_get_transaction_count, "eth_getProof": self.eth_get_proof,
            "eth_getBlockByNumber": self.eth_get_block_by_number, "eth_getBlockByHash": self.eth_get_block_by_hash,
            "eth_gasPrice": lambda _: _hex(self.block.base_fee + DEFAULT_TIP),
            "eth_maxPriorityFeePerGas": lambda _: _hex(DEFAULT_TIP),
            "eth_blobBaseFee": lambda _: _hex(self.block.blob_base_fee), "eth_feeHistory": self.eth_fee_history,
            "web3_clientVersion": lambda _: f"quorvelevm/{__version__}",
        }

    # ------------------------------------------------------------------ parameters

    def _header(self, reference: tuple[str, Any]) -> dict[str, Any] | None:
        """The served header a block reference names; None when there is none."""
        kind, value = reference
        if kind == "tag" or (kind == "number" and value == self.block.number):
            return self.headers[-1] if self.headers else {"number": _hex(self.block.number)}
        if kind == "number":
            return self._by_number.get(value)
        return self._by_hash.get(value)

    def _block_param(self, params: list[Any], index: int) -> None:
        """Checks that a state method's block is the head, whose state is served."""
        value = params[index] if len(params) > index else None
        if value is None or value == "latest":  # the common case, at once
            return
        reference = p.block_reference(value)
        header = self._header(reference)
        if header is None:
            raise RpcFailure(SERVER_ERROR, "header for hash not found" if reference[0] == "hash"
                             else "header not found")
        if int(header["number"], 16) != self.block.number:
            raise RpcFailure(SERVER_ERROR, f"missing trie node: the state of block {int(header['number'], 16)} is "
                                           f"not served, only the head's ({self.block.number})")

    def _capped(self, gas: int) -> int:
        """A call's gas within the service's cap (geth lowers it the same way)."""
        return min(gas, self.gas_cap) if self.gas_cap else gas

    def _transaction(self, value: Any, default_gas: int | None = None, *, checked: bool = False) -> Transaction:
        """The call object as a Transaction (`checked`: call_object has read it already)."""
        call = value if checked else p.call_object(value)
        sender = p.address(call["from"], "from") if call.get("from") is not None else None
        data = call.get("input", call.get("data"))
        gas = p.quantity(call["gas"], "gas", 64) if "gas" in call else default_gas or self.block.gas_limit
        fields: dict[str, Any] = {
            "nonce": p.quantity(call["nonce"], "nonce", 64) if "nonce" in call else 0,
            "gas_limit": self._capped(gas),
            "value": p.quantity(call.get("value", "0x0"), "value"),
        }
        if "gasPrice" in call:
            fields["gas_price"] = p.quantity(call["gasPrice"], "gasPrice")
        else:
            fields["max_fee_per_gas"] = p.quantity(call.get("maxFeePerGas", "0x0"), "maxFeePerGas")
            fields["max_priority_fee_per_gas"] = p.quantity(call.get("maxPriorityFeePerGas", "0x0"),
                                                            "maxPriorityFeePerGas")
        if call.get("accessList"):
            fields["access_list"] = [AccessListEntry(a, keys)
                                     for a, keys in p.access_list(call["accessList"], "accessList")]
        if "blobVersionedHashes" in call:
            fields["blob_versioned_hashes"] = [p.fixed(h, "blobVersionedHashes", 32)
                                               for h in p.array(call["blobVersionedHashes"], "blobVersionedHashes")]
            fields["max_fee_per_blob_gas"] = p.quantity(call.get("maxFeePerBlobGas", "0x0"), "maxFeePerBlobGas")
        payload = p.data(data, "input") if data is not None else b""
        if call.get("to") is None:
            value, gas = fields.pop("value"), fields.pop("gas_limit")
            return Transaction.deploy(sender, payload, value, gas, **fields)
        return Transaction.call(sender, p.address(call["to"], "to"), payload, **fields)

    def _call_overrides(self, call: dict[str, Any], block_overrides: dict[str, Any] | None) -> dict[str, Any] | None:
        """geth's block for a (checked) call: the base fee is the block's when
        the call pays a gas price, else 0 (and its fee caps are checked then,
        as geth does)."""
        if "gasPrice" not in call and "maxFeePerGas" not in call and "maxPriorityFeePerGas" not in call:
            return block_overrides
        base_fee = (block_overrides or {}).get("baseFeePerGas", self.block.base_fee)
        price = _effective_price(call, base_fee)
        if not price:
            return block_overrides
        cap = p.quantity(call["gasPrice"] if "gasPrice" in call else call.get("maxFeePerGas", "0x0"), "maxFeePerGas")
        tip = p.quantity(call.get("maxPriorityFeePerGas", "0x0"), "maxPriorityFeePerGas")
        sender = call.get("from") or "0x" + "00" * 20
        if "gasPrice" not in call and tip > cap:
            raise RpcFailure(SERVER_ERROR, f"max priority fee per gas higher than max fee per gas: address {sender}, "
                                           f"maxPriorityFeePerGas: {tip}, maxFeePerGas: {cap}")
        if cap < base_fee:
            raise RpcFailure(SERVER_ERROR, f"max fee per gas less than block base fee: address {sender}, "
                                           f"maxFeePerGas: {cap}, baseFee: {base_fee}")
        return dict(block_overrides or {}, baseFeePerGas=base_fee)

    def _call_params(self, params: list[Any]) -> tuple[dict[str, Any], Any, dict[str, Any] | None]:
        """[call, block, state overrides, block overrides], checked: the call
        and the overrides as the engine takes them (the base fee as geth sets it)."""
        if not params:
            raise p.invalid("params", "missing transaction")
        self._block_param(params, 1)
        overrides = _overrides(params[2], "stateOverrides") if len(params) > 2 else None
        call = p.call_object(params[0])
        return call, overrides, self._call_overrides(call, _block_overrides(params[3]) if len(params) > 3 else None)

    def _run_call(self, params: list[Any], *, record_access: bool = False,
                  access_list: list[tuple[str, list[int]]] | None = None) -> SimulationResult:
        """eth_call's run of its params."""
        call, overrides, block_overrides = self._call_params(params)
        if access_list is not None:
            call = dict(call, accessList=[{"address": a, "storageKeys": ["0x%064x" % k for k in keys]}
                                          for a, keys in access_list])
        tx = self._transaction(call, checked=True)
        if overrides is None and block_overrides is None and not record_access:  # keywords cost a few µs
            return self.evm.simulate_bundle([tx], self.block)[0]
        return self.evm.simulate_bundle([tx], self.block, state_overrides=overrides,
                                        block_overrides=block_overrides, record_access=record_access)[0]

    @staticmethod
    def _refusal(error: InvalidTransaction) -> RpcFailure:
        """eth_simulateV1's error for a transaction its validation refuses."""
        text = str(error)
        code = next((code for words, code in _REFUSAL_CODES if words in text), INVALID_PARAMS)
        return RpcFailure(code, text)

    @staticmethod
    def _failure(result: SimulationResult) -> RpcFailure:
        if result.status == Status.REVERTED:
            reason = result.revert_reason
            message = "execution reverted" if reason in (None, "Reverted") or (reason or "").startswith("0x") \
                else f"execution reverted: {reason}"
            return RpcFailure(REVERTED, message, _data(result.return_data))
        return RpcFailure(SERVER_ERROR, result._geth_error)

    # ------------------------------------------------------------------ methods

    def eth_call(self, params: list[Any]) -> str:
        result = self._run_call(params)
        if not result.success:
            raise self._failure(result)
        return _data(result.return_data)

    def eth_estimate_gas(self, params: list[Any]) -> str:
        call, overrides, block_overrides = self._call_params(params)
        # The most the estimate may propose: the call's own gas, the service's cap, the block's limit.
        caps = [c for c in (p.quantity(call["gas"], "gas", 64) if "gas" in call else None, self.gas_cap) if c]
        try:
            return _hex(self.evm.estimate_gas(self._transaction(call, checked=True), self.block,
                                              state_overrides=overrides,
                                              block_overrides=block_overrides, gas_cap=min(caps) if caps else None))
        except ExecutionReverted as e:
            data = getattr(e, "data", b"")
            raise RpcFailure(REVERTED if str(e).startswith("execution reverted") else SERVER_ERROR, str(e),
                             _data(data) if data else None) from None

    def eth_create_access_list(self, params: list[Any]) -> dict[str, Any]:
        """geth's access list: run with the list so far, add what the run
        looked at, again until the list holds; the answer is that list with
        the gas of its run (and the run's error, when it failed)."""
        if not params:
            raise p.invalid("params", "missing transaction")
        call = p.call_object(params[0])
        if "gasPrice" not in call and "maxFeePerGas" not in call:
            # geth fills in the fees it would suggest (the call then pays for its gas):
            # the tip, and twice the base fee on top of it.
            tip = p.quantity(call.get("maxPriorityFeePerGas", _hex(DEFAULT_TIP)), "maxPriorityFeePerGas")
            call = dict(call, maxPriorityFeePerGas=_hex(tip), maxFeePerGas=_hex(tip + 2 * self.block.base_fee))
            params = [call, *params[1:]]
        sender = p.address(call["from"], "from") if call.get("from") is not None else "0x" + "00" * 20
        excluded = {sender}
        if call.get("to") is not None:
            excluded.add(p.address(call["to"], "to"))
        # The list given: its excluded accounts stay only with their slots.
        current: dict[str, set[int]] = {}
        for a, keys in p.access_list(call.get("accessList") or [], "accessList"):
            if a not in excluded or keys:
                current.setdefault(a, set()).update(keys)
        for _ in range(MAX_ACCESS_LIST_ROUNDS):
            listed = sorted((a, sorted(keys)) for a, keys in current.items())
            try:
                result = self._run_call(params, record_access=True, access_list=listed)
            except InvalidTransaction as e:
                raise RpcFailure(SERVER_ERROR, f"failed to apply transaction: {e}") from None
            found = {a: set(keys) for a, keys in current.items()}
            for entry in result.access_list:
                found.setdefault(str(entry.address).lower(), set()).update(entry.storage_keys)
            if found == current:
                break
            current = found
        answer: dict[str, Any] = {
            "accessList": [{"address": a, "storageKeys": ["0x%064x" % k for k in keys]} for a, keys in listed],
            "gasUsed": _hex(result.gas_used)}
        if not result.success:
            answer["error"] = result._geth_error
        return answer

    def debug_trace_call(self, params: list[Any]) -> dict[str, Any]:
        if not params:
            raise p.invalid("params", "missing transaction")
        config = p.obj(params[2], "tracer options") if len(params) > 2 and params[2] is not None else {}
        tracer = config.get("tracer", "callTracer")
        if tracer not in ("callTracer", "prestateTracer"):
            raise p.invalid("tracer", f"unsupported tracer {tracer!r}: callTracer or prestateTracer")
        tracer_config = p.obj(config.get("tracerConfig") or {}, "tracerConfig")
        call = [params[0], params[1] if len(params) > 1 else None, config.get("stateOverrides"),
                config.get("blockOverrides")]
        if tracer == "prestateTracer":
            return self._run_call(call, record_access=True).to_prestate_tracer(
                diff_mode=bool(tracer_config.get("diffMode")))
        return self._run_call(call).to_call_tracer(with_log=bool(tracer_config.get("withLog")),
                                                   only_top_call=bool(tracer_config.get("onlyTopCall")))

    def debug_trace_transaction(self, params: list[Any]) -> dict[str, Any]:
        """A past transaction replayed as it ran in its block, read from the
        node the service forks (mainnet's fork at that block on chain id 1,
        the service's rules on another chain)."""
        if not params:
            raise p.invalid("params", "missing transaction hash")
        tx_hash = _data(p.fixed(params[0], "transaction hash", 32))
        config = p.obj(params[1], "tracer options") if len(params) > 1 and params[1] is not None else {}
        tracer = config.get("tracer", "callTracer")
        if tracer not in ("callTracer", "prestateTracer"):
            raise p.invalid("tracer", f"unsupported tracer {tracer!r}: callTracer or prestateTracer")
        tracer_config = p.obj(config.get("tracerConfig") or {}, "tracerConfig")
        url = getattr(self.provider, "url", None)
        if not isinstance(url, str):
            raise RpcFailure(SERVER_ERROR, "debug_traceTransaction needs a node: serve --rpc URL")
        from quorvelevm._replay import replay
        from quorvelevm.rpc import RpcError

        try:
            result = replay(url, tx_hash, rules=None if self.block.chain_id == 1 else self.evm.rules,
                            record_access=tracer == "prestateTracer")
        except (ValueError, RpcError) as e:
            raise RpcFailure(SERVER_ERROR, str(e)) from None
        if tracer == "prestateTracer":
            return result.to_prestate_tracer(diff_mode=bool(tracer_config.get("diffMode")))
        return result.to_call_tracer(with_log=bool(tracer_config.get("withLog")),
                                     only_top_call=bool(tracer_config.get("onlyTopCall")))

    def eth_simulate_v1(self, params: list[Any]) -> list[dict[str, Any]]:
        from quorvelevm._simulate import simulate

        return simulate(self, params)

    def head_header(self) -> dict[str, Any]:
        """The head's header as eth_getBlockByNumber gives it: the served one,
        else one made of the pinned block's fields (its hash then stands for no
        real block)."""
        if self.headers and "stateRoot" in self.headers[-1]:
            return self.headers[-1]
        b = self.block
        return {"parentHash": "0x" + "00" * 32, "sha3Uncles": "0x" + keccak256(b"\xc0").hex(),
                "miner": str(b.coinbase).lower(), "stateRoot": "0x" + "00" * 32,
                "transactionsRoot": "0x" + "00" * 32, "receiptsRoot": "0x" + "00" * 32,
                "logsBloom": "0x" + "00" * 256, "difficulty": "0x0", "number": _hex(b.number),
                "gasLimit": _hex(b.gas_limit), "gasUsed": "0x0", "timestamp": _hex(b.timestamp), "extraData": "0x",
                "mixHash": "0x%064x" % b.randao, "nonce": "0x" + "00" * 8, "baseFeePerGas": _hex(b.base_fee)}

    def _account(self, params: list[Any]) -> Address:
        if not params:
            raise p.invalid("params", "missing address")
        self._block_param(params, 1)
        return Address(p.address(params[0], "address"))

    def eth_get_balance(self, params: list[Any]) -> str:
        return _hex(self.provider.get_account_info(self._account(params)).balance)

    def eth_get_transaction_count(self, params: list[Any]) -> str:
        return _hex(self.provider.get_account_info(self._account(params)).next_nonce)

    def eth_get_code(self, params: list[Any]) -> str:
        return _data(bytes(self.provider.get_contract_code(self._account(params)) or b""))

    def eth_get_storage_at(self, params: list[Any]) -> str:
        if len(params) < 2:
            raise p.invalid("params", "expected address and storage key")
        self._block_param(params, 2)
        value = list(self.provider.get_storage_slots(Address(p.address(params[0], "address")),
                                                      [p.slot_key(params[1], "storage key")]))[0]
        return "0x%064x" % int(value)

    def eth_get_storage_values(self, params: list[Any]) -> dict[str, list[str]]:
        """{address: [key, ...]} at a block: {address: [value, ...]}, at most
        MAX_STORAGE_VALUES slots in all."""
        if not params:
            raise p.invalid("params", "missing requests")
        requests = p.obj(params[0], "requests")
        self._block_param(params, 1)
        asked = {p.address(a, "requests"): [p.word(k, f"requests.{a}") for k in p.array(keys, f"requests.{a}")]
                 for a, keys in requests.items()}
        total = sum(len(keys) for keys in asked.values())
        if total > MAX_STORAGE_VALUES:
            raise p.invalid("requests", f"too many slots (max {MAX_STORAGE_VALUES}), got {total}")
        return {a: ["0x%064x" % int(v) for v in self.provider.get_storage_slots(Address(a), keys)] if keys else []
                for a, keys in asked.items()}

    def eth_get_proof(self, params: list[Any]) -> dict[str, Any]:
        """EIP-1186's proof of an account and its slots against the served
        state's root (the engine's own trie over a MockChain); a forked node
        is asked for it at the pinned block."""
        if len(params) < 2:
            raise p.invalid("params", "expected address and storage keys")
        account = p.address(params[0], "address")
        given = p.array(params[1], "storageKeys")
        keys = [p.slot_key(k, "storageKeys") for k in given]
        # As geth echoes them: a key given in 32 bytes as such, a shorter one as a quantity.
        shown = ["0x%064x" % k if len(g) == 66 else _hex(k) for k, g in zip(keys, given)]
        self._block_param(params, 2)
        if not isinstance(self.provider, MockChain):
            from quorvelevm.rpc import RpcError, RpcStateProvider

            if not isinstance(self.provider, RpcStateProvider):
                raise RpcFailure(SERVER_ERROR, "eth_getProof needs a served state or a node")
            try:  # the node proves its own state at the pinned block
                answer = self.provider._batch([("eth_getProof", [account, ["0x%064x" % k for k in keys],
                                                                 _hex(self.block.number)])])[0]
            except RpcError as e:
                raise RpcFailure(SERVER_ERROR, str(e)) from None
            return p.obj(answer, "the node's eth_getProof answer")
        proof = self.provider.prove(account, keys)
        info = self.provider.get_account_info(Address(account))
        code = bytes(self.provider.get_contract_code(Address(account)) or b"")
        values = list(self.provider.get_storage_slots(Address(account), keys)) if keys else []
        return {
            "address": account,
            "accountProof": [_data(n) for n in proof["account_proof"]],
            "balance": _hex(info.balance),
            "codeHash": _data(keccak256(code)),
            "nonce": _hex(info.next_nonce),
            "storageHash": _data(proof["storage_hash"]),
            "storageProof": [{"key": key, "value": _hex(int(v)), "proof": [_data(n) for n in nodes]}
                             for key, v, nodes in zip(shown, values, proof["storage_proofs"])],
        }

    def _block_json(self, header: dict[str, Any] | None, full: Any) -> dict[str, Any] | None:
        if header is None or "hash" not in header:
            return None
        if not isinstance(full, bool):
            raise p.invalid("fullTransactions", f"expected a boolean, got {full!r}")
        out = dict(header)
        transactions = out.get("transactions", [])
        if not full:  # hashes in place of the transactions' objects
            out["transactions"] = [t["hash"] if isinstance(t, dict) else t for t in transactions]
        return out

    def eth_get_block_by_number(self, params: list[Any]) -> dict[str, Any] | None:
        if len(params) < 2:
            raise p.invalid("params", "expected a block number and fullTransactions")
        reference = p.block_reference(params[0])
        if reference[0] == "hash":
            raise p.invalid("block", f"expected a block number or tag, got {params[0]!r}")
        return self._block_json(self._header(reference), params[1])

    def eth_get_block_by_hash(self, params: list[Any]) -> dict[str, Any] | None:
        if len(params) < 2:
            raise p.invalid("params", "expected a block hash and fullTransactions")
        return self._block_json(self._header(("hash", _data(p.fixed(params[0], "block hash", 32)))), params[1])

    def eth_fee_history(self, params: list[Any]) -> dict[str, Any]:
        """Base fees and gas use of the served headers up to a block (the
        next block's base fee last); rewards are 0: the headers carry no
        transactions to take tips from."""
        if len(params) < 2:
            raise p.invalid("params", "expected blockCount and newestBlock")
        # A number, hex or decimal, as geth's blockCount is read.
        given = params[0]
        count = given if isinstance(given, int) and not isinstance(given, bool) and given >= 0 \
            else int(given) if isinstance(given, str) and given.isascii() and given.isdigit() else p.quantity(given, "blockCount", 64)
        header = self._header(p.block_reference(params[1]))
        if header is None:
            raise RpcFailure(SERVER_ERROR, "header not found")
        percentiles = p.array(params[2], "rewardPercentiles") if len(params) > 2 and params[2] is not None else []
        for i, q_ in enumerate(percentiles):
            if not isinstance(q_, (int, float)) or isinstance(q_, bool) or not 0 <= q_ <= 100 or \
                    (i and q_ < percentiles[i - 1]):
                raise RpcFailure(SERVER_ERROR, f"invalid reward percentile: {q_!r}")  # geth's plain error
        newest = int(header["number"], 16)
        span = [self._by_number[n] for n in range(newest - min(count, MAX_FEE_HISTORY) + 1, newest + 1)
                if n in self._by_number] if self.headers else []
        if not span:
            return {"oldestBlock": _hex(0), "baseFeePerGas": [], "gasUsedRatio": []}
        from quorvelevm._served import blob_fee_fields, next_base_fee

        fees = [int(h.get("baseFeePerGas", "0x0"), 16) for h in span] + [next_base_fee(span[-1])]
        blob_fees, blob_ratios = blob_fee_fields(span, self.evm.rules)
        out: dict[str, Any] = {
            "oldestBlock": span[0]["number"], "baseFeePerGas": [_hex(f) for f in fees],
            "gasUsedRatio": [int(h["gasUsed"], 16) / int(h["gasLimit"], 16) if int(h["gasLimit"], 16) else 0.0
                             for h in span],
            "baseFeePerBlobGas": [_hex(f) for f in blob_fees], "blobGasUsedRatio": blob_ratios}
        if percentiles:
            out["reward"] = [["0x0"] * len(percentiles) for _ in span]
        return out

    # ------------------------------------------------------------------ JSON-RPC

    def call_one(self, request: Any) -> dict[str, Any] | None:
        """One request object answered (None for a notification)."""
        rid = request.get("id") if isinstance(request, dict) else None
        if not isinstance(rid, (str, int, float, type(None))):  # an id is a string, a number or null
            rid = None
            request = None
        if not isinstance(request, dict) or request.get("jsonrpc") != "2.0" or not isinstance(request.get("method"),
                                                                                               str):
            return {"jsonrpc": "2.0", "id": rid, "error": {"code": INVALID_REQUEST, "message": "invalid request"}}
        params = request.get("params", [])
        try:
            method = self.methods.get(request["method"])
            if method is None:
                raise RpcFailure(METHOD_NOT_FOUND, f"the method {request['method']} does not exist/is not available")
            if not isinstance(params, list):
                raise RpcFailure(INVALID_PARAMS, "params must be an array")
            answer: dict[str, Any] = {"jsonrpc": "2.0", "id": rid, "result": self._bounded(method, params)}
        except RpcFailure as e:
            answer = {"jsonrpc": "2.0", "id": rid, "error": e.to_json()}
        except (ValueError, TypeError, OverflowError, KeyError) as e:
            answer = {"jsonrpc": "2.0", "id": rid, "error": {"code": INVALID_PARAMS, "message": str(e)}}
        except Exception as e:  # a provider's failure: reported, the service goes on
            answer = {"jsonrpc": "2.0", "id": rid, "error": {"code": SERVER_ERROR, "message": str(e)}}
        return None if "id" not in request else answer

    def _bounded(self, method: Callable[[list[Any]], Any], params: list[Any]) -> Any:
        """A method's answer, its runs under this request's time limit and stopped when the service stops."""
        if self.stopping:
            raise RpcFailure(SERVER_ERROR, "the service is stopping")
        limit = RunLimit(self.call_timeout)
        with self._running_lock:
            self._running.add(limit)
            if self.stopping:
                limit.cancel()
        try:
            with limit:
                return method(params)
        except TimeoutError:
            raise RpcFailure(SERVER_ERROR, f"execution aborted (timeout = {duration(self.call_timeout or 0)})") \
                from None
        except RunCancelled:
            raise RpcFailure(SERVER_ERROR, "execution aborted: the service is stopping") from None
        finally:
            with self._running_lock:
                self._running.discard(limit)

    def stop(self) -> None:
        """Stops every run in progress and refuses new ones; the pool's queued work is dropped."""
        with self._running_lock:
            self.stopping = True
            for limit in self._running:
                limit.cancel()
        self.pool.shutdown(wait=False, cancel_futures=True)

    def answer(self, body: bytes) -> bytes:
        """The response body for a request body: empty when nothing is due (notifications)."""
        try:
            request = parse_json(body)
        except (ValueError, UnicodeDecodeError, RecursionError):
            return _encode({"jsonrpc": "2.0", "id": None, "error": {"code": PARSE_ERROR, "message": "parse error"}})
        if isinstance(request, list):
            if not request:
                return _encode({"jsonrpc": "2.0", "id": None,
                                "error": {"code": INVALID_REQUEST, "message": "empty batch"}})
            if len(request) > MAX_BATCH:
                return _encode({"jsonrpc": "2.0", "id": None, "error": {
                    "code": INVALID_REQUEST, "message": f"batch too large: {len(request)} calls, at most {MAX_BATCH}"}})
            answers = [a for a in map(self.call_one, request) if a is not None]
            return _encode(answers) if answers else b""  # a batch of notifications is answered with nothing
        one = self.call_one(request)
        return _encode(one) if one is not None else b""


def _encode(answer: Any) -> bytes:
    return json.dumps(answer, allow_nan=False).encode()


def _log(log: Any) -> tuple[str, list[str], str]:
    return str(log.src).lower(), ["0x" + t.to_bytes(32, "big").hex() for t in log.topics], _data(log.data)


def _logs_of(result: SimulationResult, transfers: bool) -> list[tuple[str, list[str], str]]:
    """The kept logs in order; with transfers, an ETH transfer log where each value-carrying frame begins.
    The call tree is walked with a stack of its own: it may be 1,025 frames deep."""
    if not transfers or result.trace is None:
        return [_log(log) for log in result.logs]
    out: list[tuple[str, list[str], str]] = []
    # Work items: a frame to enter, or one of a frame's own logs to emit.
    todo: list[Any] = [result.trace]
    while todo:
        item = todo.pop()
        if isinstance(item, tuple):
            out.append(_log(item[0]))
            continue
        frame = item
        if not frame.success:
            continue
        if frame.value and frame.kind in ("CALL", "CREATE", "CREATE2"):
            out.append((TRANSFER_LOG_ADDRESS, [TRANSFER_TOPIC, "0x" + bytes(12).hex() + bytes(frame.src).hex(),
                                               "0x" + bytes(12).hex() + bytes(frame.dst).hex()],
                        "0x" + frame.value.to_bytes(32, "big").hex()))
        # The frame's own logs interleaved with its calls, pushed in reverse.
        logs, children = frame.logs, frame.children
        sequence: list[Any] = []
        k = 0
        for child in children:
            while k < len(logs) and k < child.log_position:
                sequence.append((logs[k],))
                k += 1
            sequence.append(child)
        sequence.extend((log,) for log in logs[k:])
        todo.extend(reversed(sequence))
    return out


def make_app(service: Service, *, read_timeout: float = DEFAULT_READ_TIMEOUT,
             max_request_size: int = DEFAULT_MAX_REQUEST_SIZE) -> Any:
    from aiohttp import web

    bodies = asyncio.Semaphore(CONCURRENT_BODIES)

    async def handle(request: web.Request) -> web.StreamResponse:
        try:
            async with bodies:
                body = await asyncio.wait_for(request.read(), read_timeout)
        except (asyncio.TimeoutError, TimeoutError):
            return web.Response(status=408, text="request body not received in time\n")
        except web.HTTPException:
            raise  # a body over the size limit: 413
        except Exception:  # the client went away mid-body: nobody to answer, nothing to log
            return web.Response(status=400)
        try:
            answer = await asyncio.get_running_loop().run_in_executor(service.pool, service.answer, body)
        except RuntimeError:  # the pool was shut down: the service is stopping
            return web.Response(status=503, text="the service is stopping\n")
        return web.Response(body=answer, content_type="application/json")

    app = web.Application(client_max_size=max_request_size)
    app.router.add_post("/", handle)
    return app


def _runner(service: Service, read_timeout: float, max_request_size: int) -> Any:
    """The app's runner: a connection that sends no complete request within
    read_timeout (a new one, or one idle between requests) is closed, and a
    stop waits at most a second for requests still being answered."""
    from aiohttp import web

    return web.AppRunner(make_app(service, read_timeout=read_timeout, max_request_size=max_request_size),
                         access_log=None, handle_signals=False, shutdown_timeout=1.0,
                         keepalive_timeout=read_timeout)


def prepare_process() -> None:
    """A serving process hands the interpreter lock between the event loop
    and the engine threads for every request: a short switch interval keeps
    each handoff from waiting out Python's default 5 ms."""
    sys.setswitchinterval(0.0005)


def open_service(*, rpc: str | None = None, block: int | None = None, rules: Rules | None | str = "osaka",
                 cache: str | None = None, workers: int = 8, gas_cap: int = DEFAULT_GAS_CAP,
                 call_timeout: float | None = DEFAULT_CALL_TIMEOUT, state: str | None = None,
                 headers: str | None = None, chain_id: int = 1) -> Service:
    """The service over a fork of the node at `rpc` (pinned at `block`), over
    a saved state (`state`, a MockChain.save file or geth's dump) at the last
    of `headers` (a JSON file of headers, oldest first), or over an empty
    chain. rules="head" takes the head's fork."""
    provider: StateProvider
    served: list[dict[str, Any]] | None = None
    if state is not None or headers is not None:
        if state is None or headers is None or rpc:
            raise ValueError("--state and --headers go together, without --rpc")
        from quorvelevm._served import head_block, load_headers, rules_of

        served = load_headers(headers)
        chain = MockChain.open(state)
        for h in served[:-1]:  # what BLOCKHASH answers
            chain.set_block_hash(int(h["number"], 16), bytes.fromhex(h["hash"][2:]))
        provider, pinned = chain, head_block(served[-1], chain_id)
        if rules == "head":
            rules = rules_of(served[-1], chain_id)
    elif rpc:
        from quorvelevm.rpc import RpcStateProvider
        remote = RpcStateProvider(rpc, "latest" if block is None else block, cache_path=cache)
        provider, pinned = remote, remote.block_info()
        found = remote._batch([("eth_getBlockByNumber", [hex(pinned.number), False])])[0]
        served = [found] if isinstance(found, dict) else None
    else:
        provider = MockChain()
        pinned = BlockInfo(number=block or 1, gas_limit=30_000_000, chain_id=chain_id)
    if rules == "head":
        rules = "osaka"
    return Service(provider, pinned, rules=cast(Rules | None, rules), workers=workers, gas_cap=gas_cap,
                   call_timeout=call_timeout, headers=served)


def serve(service: Service, *, host: str = "127.0.0.1", port: int = 8545, rules_name: str = "osaka",
          read_timeout: float = DEFAULT_READ_TIMEOUT, max_request_size: int = DEFAULT_MAX_REQUEST_SIZE) -> int:
    """Serves until SIGINT or SIGTERM, then stops within about a second: runs
    in progress are stopped, requests still arriving are dropped. A second
    SIGINT ends the process at once. Returns the exit status (130 after
    SIGINT, 0 after SIGTERM); OSError when the address cannot be bound."""
    prepare_process()
    stopped_by: list[int] = []

    async def main() -> None:
        runner = _runner(service, read_timeout, max_request_size)
        await runner.setup()
        try:
            from aiohttp import web

            await web.TCPSite(runner, host, port).start()
            if host not in ("127.0.0.1", "localhost", "::1"):
                print(f"quorvelevm serve: listening on {host}, reachable from other machines", file=sys.stderr)
            print(f"quorvelevm serve: http://{host}:{port} (block {service.block.number}, rules {rules_name})",
                  file=sys.stderr, flush=True)
            stop = asyncio.Event()
            loop = asyncio.get_running_loop()

            def on_signal(number: int) -> None:
                if stopped_by:  # the second one: no more waiting
                    os._exit(130)
                stopped_by.append(number)
                stop.set()

            for number in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(number, on_signal, number)
            await stop.wait()
            print("quorvelevm serve: stopping", file=sys.stderr, flush=True)
            service.stop()
        finally:
            await runner.cleanup()

    try:
        asyncio.run(main())
    finally:
        service.stop()
    return 130 if stopped_by == [signal.SIGINT] else 0


class Running:
    """A service serving on a thread of its own (for tests and embedding): its URL and stop()."""

    def __init__(self, service: Service, host: str = "127.0.0.1", port: int = 0, *,
                 read_timeout: float = DEFAULT_READ_TIMEOUT,
                 max_request_size: int = DEFAULT_MAX_REQUEST_SIZE) -> None:
        from aiohttp import web

        self.service = service
        self._loop = asyncio.new_event_loop()
        self._runner = _runner(service, read_timeout, max_request_size)
        ready = threading.Event()

        def main() -> None:
            asyncio.set_event_loop(self._loop)
            self._loop.run_until_complete(self._runner.setup())
            site = web.TCPSite(self._runner, host, port)
            self._loop.run_until_complete(site.start())
            sockets = site._server.sockets  # type: ignore[union-attr]
            self.url = f"http://{host}:{sockets[0].getsockname()[1]}"
            ready.set()
            self._loop.run_forever()
            # Connections the stop cut off may leave their handlers waiting: end them before the loop.
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            self._loop.close()

        self._thread = threading.Thread(target=main, name="quorvelevm-serve", daemon=True)
        self._thread.start()
        ready.wait()

    def stop(self) -> None:
        self.service.stop()
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(timeout=60)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()

    def __enter__(self) -> Running:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
