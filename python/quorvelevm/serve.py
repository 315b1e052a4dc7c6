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
from typing import Any, Callable

from _quorvelevm import (AccessListEntry, Address, BlockInfo, EVM, ExecutionReverted, InvalidTransaction, MockChain,
                         QuorvelevmError, RunCancelled, RunLimit, SimulationResult, StateProvider, Status,
                         Transaction, __version__, keccak256)

from quorvelevm._types import Rules

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, SERVER_ERROR = -32700, -32600, -32601, -32602, -32000
REVERTED = 3
# eth_simulateV1's traceTransfers: ETH moves logged as ERC-20 transfers from this address.
TRANSFER_LOG_ADDRESS = "0x" + "ee" * 20
TRANSFER_TOPIC = "0x" + keccak256(b"Transfer(address,address,uint256)").hex()
BLOCK_TAGS = ("latest", "pending", "safe", "finalized")

DEFAULT_GAS_CAP = 50_000_000  # geth's RPCGasCap
DEFAULT_CALL_TIMEOUT = 5.0  # seconds; geth's RPCEVMTimeout
DEFAULT_READ_TIMEOUT = 30.0  # seconds for a request's headers (and idle keep-alive) and for its body
DEFAULT_MAX_REQUEST_SIZE = 5 * 1024 * 1024  # bytes, geth's
CONCURRENT_BODIES = 32  # request bodies read at once: with the size, the bound on upload memory
MAX_BATCH = 1000  # calls in one batch, geth's
MAX_SIMULATE_BLOCKS = 256  # eth_simulateV1's blocks, and the span of their numbers, geth's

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


class RpcFailure(QuorvelevmError):
    """A JSON-RPC error object to answer with."""

    def __init__(self, code: int, message: str, data: str | None = None) -> None:
        super().__init__(message)
        self.code, self.message, self.data = code, message, data

    def to_json(self) -> dict[str, Any]:
        out: dict[str, Any] = {"code": self.code, "message": self.message}
        if self.data is not None:
            out["data"] = self.data
        return out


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


def _quantity(value: Any, field: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if isinstance(value, str) and value.startswith(("0x", "0X")):
        try:
            return int(value, 16)
        except ValueError:
            pass
    raise RpcFailure(INVALID_PARAMS, f"invalid {field}: expected a hex quantity, got {value!r}")


def _bytes(value: Any, field: str) -> bytes:
    if isinstance(value, str) and value.startswith(("0x", "0X")) and len(value) % 2 == 0:
        try:
            return bytes.fromhex(value[2:])
        except ValueError:
            pass
    raise RpcFailure(INVALID_PARAMS, f"invalid {field}: expected 0x-prefixed hex data, got {value!r}")


def _address(value: Any, field: str) -> str:
    if isinstance(value, str) and value.startswith(("0x", "0X")) and len(value) == 42:
        try:
            bytes.fromhex(value[2:])
            return value
        except ValueError:
            pass
    raise RpcFailure(INVALID_PARAMS, f"invalid {field}: expected a 20-byte address, got {value!r}")


def _object(value: Any, field: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise RpcFailure(INVALID_PARAMS, f"invalid {field}: expected an object")
    return value


def _overrides(value: Any, field: str) -> dict[str, Any] | None:
    """State overrides as the engine takes them (hex text is read as hex there)."""
    if value is None:
        return None
    out: dict[str, Any] = {}
    for address, o in _object(value, field).items():
        entry = dict(_object(o, f"{field}.{address}"))
        if "code" in entry:
            entry["code"] = _bytes(entry["code"], f"{field}.{address}.code")
        for key in ("balance", "nonce"):
            if key in entry:
                entry[key] = _quantity(entry[key], f"{field}.{address}.{key}")
        for key in ("state", "stateDiff"):
            if key in entry:
                entry[key] = {_quantity(k, f"{field}.{address}.{key}"): _quantity(v, f"{field}.{address}.{key}")
                              for k, v in _object(entry[key], f"{field}.{address}.{key}").items()}
        out[_address(address, field)] = entry
    return out


def _block_overrides(value: Any) -> dict[str, Any] | None:
    if value is None:
        return None
    out: dict[str, Any] = {}
    for key, v in _object(value, "blockOverrides").items():
        if key == "feeRecipient":
            out[key] = _address(v, "blockOverrides.feeRecipient")
        elif key == "prevRandao":
            out[key] = int.from_bytes(_bytes(v, "blockOverrides.prevRandao"), "big")
        elif key in ("number", "time", "gasLimit", "baseFeePerGas", "blobBaseFee"):
            out[key] = _quantity(v, f"blockOverrides.{key}")
        else:
            raise RpcFailure(INVALID_PARAMS, f"unsupported block override {key!r}")
    return out


class Service:
    """The JSON-RPC methods over one engine and one pinned block."""

    def __init__(self, provider: StateProvider, block: BlockInfo, *, rules: Rules | None = "osaka",
                 workers: int = 8, gas_cap: int = DEFAULT_GAS_CAP,
                 call_timeout: float | None = DEFAULT_CALL_TIMEOUT) -> None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be an int >= 1, got {workers!r}")
        if isinstance(gas_cap, bool) or not isinstance(gas_cap, int) or gas_cap < 0:
            raise ValueError(f"gas_cap must be an int >= 0 (0: no cap), got {gas_cap!r}")
        if call_timeout is not None and not call_timeout > 0:
            raise ValueError(f"call_timeout must be a number of seconds > 0 or None, got {call_timeout!r}")
        self.provider, self.block = provider, block
        self.evm = EVM(provider, rules=rules)
        self.gas_cap, self.call_timeout = gas_cap, call_timeout
        self.pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="quorvelevm-rpc")
        # The limits of the requests running now, cancelled together when the service stops.
        self._running: set[RunLimit] = set()
        self._running_lock = threading.Lock()
        self.stopping = False
        self.methods: dict[str, Callable[[list[Any]], Any]] = {
            "eth_call": self.eth_call, "eth_estimateGas": self.eth_estimate_gas,
            "eth_simulateV1": self.eth_simulate_v1, "debug_traceCall": self.debug_trace_call,
            "debug_traceTransaction": self.debug_trace_transaction,
            "eth_chainId": lambda p: _hex(self.block.chain_id), "net_version": lambda p: str(self.block.chain_id),
            "eth_blockNumber": lambda p: _hex(self.block.number), "eth_getBalance": self.eth_get_balance,
            "eth_getCode": self.eth_get_code, "eth_getStorageAt": self.eth_get_storage_at,
            "eth_getTransactionCount": self.eth_get_transaction_count,
            "web3_clientVersion": lambda p: f"quorvelevm/{__version__}",
        }

    # ------------------------------------------------------------------ parameters

    def _block_param(self, params: list[Any], index: int) -> None:
        if len(params) <= index or params[index] is None:
            return
        tag = params[index]
        if isinstance(tag, dict):  # EIP-1898
            tag = tag.get("blockNumber", tag.get("blockHash"))
        if tag in BLOCK_TAGS or (isinstance(tag, str) and tag.startswith("0x") and len(tag) < 66
                                 and _quantity(tag, "block") == self.block.number):
            return
        raise RpcFailure(INVALID_PARAMS, f"only block {self.block.number} (latest) is served, not {tag!r}")

    def _capped(self, gas: int) -> int:
        """A call's gas within the service's cap (geth lowers it the same way)."""
        return min(gas, self.gas_cap) if self.gas_cap else gas

    def _transaction(self, value: Any, default_gas: int | None = None) -> Transaction:
        call = _object(value, "transaction")
        sender = _address(call["from"], "from") if call.get("from") else None
        data = call.get("input", call.get("data"))
        gas = _quantity(call["gas"], "gas") if "gas" in call else default_gas or self.block.gas_limit
        fields: dict[str, Any] = {
            "nonce": _quantity(call["nonce"], "nonce") if "nonce" in call else 0,
            "gas_limit": self._capped(gas),
            "value": _quantity(call.get("value", "0x0"), "value"),
        }
        if "gasPrice" in call:
            fields["gas_price"] = _quantity(call["gasPrice"], "gasPrice")
        else:
            fields["max_fee_per_gas"] = _quantity(call.get("maxFeePerGas", "0x0"), "maxFeePerGas")
            fields["max_priority_fee_per_gas"] = _quantity(call.get("maxPriorityFeePerGas", "0x0"),
                                                           "maxPriorityFeePerGas")
        if call.get("accessList"):
            fields["access_list"] = [AccessListEntry(_address(e["address"], "accessList.address"),
                                                     [_quantity(k, "accessList.storageKeys")
                                                      for k in e.get("storageKeys", [])])
                                     for e in call["accessList"]]
        if "blobVersionedHashes" in call:
            fields["blob_versioned_hashes"] = [_bytes(h, "blobVersionedHashes") for h in call["blobVersionedHashes"]]
            fields["max_fee_per_blob_gas"] = _quantity(call.get("maxFeePerBlobGas", "0x0"), "maxFeePerBlobGas")
        payload = _bytes(data, "input") if data is not None else b""
        if not call.get("to"):
            value, gas = fields.pop("value"), fields.pop("gas_limit")
            return Transaction.deploy(sender, payload, value, gas, **fields)
        return Transaction.call(sender, _address(call["to"], "to"), payload, **fields)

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
        if not params:
            raise RpcFailure(INVALID_PARAMS, "missing transaction")
        self._block_param(params, 1)
        overrides = _overrides(params[2], "stateOverrides") if len(params) > 2 else None
        block_overrides = _block_overrides(params[3]) if len(params) > 3 else None
        result = self.evm.simulate_bundle([self._transaction(params[0])], self.block, state_overrides=overrides,
                                          block_overrides=block_overrides)[0]
        if not result.success:
            raise self._failure(result)
        return _data(result.return_data)

    def eth_estimate_gas(self, params: list[Any]) -> str:
        if not params:
            raise RpcFailure(INVALID_PARAMS, "missing transaction")
        self._block_param(params, 1)
        overrides = _overrides(params[2], "stateOverrides") if len(params) > 2 else None
        call = _object(params[0], "transaction")
        # The most the estimate may propose: the call's own gas, the service's cap, the block's limit.
        caps = [c for c in (_quantity(call["gas"], "gas") if "gas" in call else None, self.gas_cap) if c]
        try:
            return _hex(self.evm.estimate_gas(self._transaction(call), self.block, state_overrides=overrides,
                                              gas_cap=min(caps) if caps else None))
        except ExecutionReverted as e:
            data = getattr(e, "data", b"")
            raise RpcFailure(REVERTED if str(e).startswith("execution reverted") else SERVER_ERROR, str(e),
                             _data(data) if data else None) from None

    def debug_trace_call(self, params: list[Any]) -> dict[str, Any]:
        if not params:
            raise RpcFailure(INVALID_PARAMS, "missing transaction")
        self._block_param(params, 1)
        config = _object(params[2], "tracer options") if len(params) > 2 and params[2] is not None else {}
        if config.get("tracer", "callTracer") != "callTracer":
            raise RpcFailure(INVALID_PARAMS, f"unsupported tracer {config.get('tracer')!r}: only callTracer")
        tracer_config = _object(config.get("tracerConfig") or {}, "tracerConfig")
        overrides = _overrides(config.get("stateOverrides"), "stateOverrides")
        result = self.evm.simulate_bundle([self._transaction(params[0])], self.block, state_overrides=overrides)[0]
        return result.to_call_tracer(with_log=bool(tracer_config.get("withLog")),
                                     only_top_call=bool(tracer_config.get("onlyTopCall")))

    def debug_trace_transaction(self, params: list[Any]) -> dict[str, Any]:
        """A past transaction replayed as it ran in its block, read from the
        node the service forks (mainnet's fork at that block on chain id 1,
        the service's rules on another chain)."""
        if not params or not isinstance(params[0], str):
            raise RpcFailure(INVALID_PARAMS, "missing transaction hash")
        raw_hash = _bytes(params[0], "transaction hash")
        if len(raw_hash) != 32:
            raise RpcFailure(INVALID_PARAMS, f"invalid transaction hash: expected 32 bytes, got {params[0]!r}")
        tx_hash = _data(raw_hash)
        config = _object(params[1], "tracer options") if len(params) > 1 and params[1] is not None else {}
        if config.get("tracer", "callTracer") != "callTracer":
            raise RpcFailure(INVALID_PARAMS, f"unsupported tracer {config.get('tracer')!r}: only callTracer")
        tracer_config = _object(config.get("tracerConfig") or {}, "tracerConfig")
        url = getattr(self.provider, "url", None)
        if not isinstance(url, str):
            raise RpcFailure(SERVER_ERROR, "debug_traceTransaction needs a node: serve --rpc URL")
        from quorvelevm._replay import replay
        from quorvelevm.rpc import RpcError

        try:
            result = replay(url, tx_hash, rules=None if self.block.chain_id == 1 else self.evm.rules)
        except (ValueError, RpcError) as e:
            raise RpcFailure(SERVER_ERROR, str(e)) from None
        return result.to_call_tracer(with_log=bool(tracer_config.get("withLog")),
                                     only_top_call=bool(tracer_config.get("onlyTopCall")))

    def eth_simulate_v1(self, params: list[Any]) -> list[dict[str, Any]]:
        if not params:
            raise RpcFailure(INVALID_PARAMS, "missing simulation payload")
        payload = _object(params[0], "payload")
        self._block_param(params, 1)
        validation, trace_transfers = bool(payload.get("validation")), bool(payload.get("traceTransfers"))
        steps = payload.get("blockStateCalls") or []
        if not isinstance(steps, list):
            raise RpcFailure(INVALID_PARAMS, "invalid blockStateCalls: expected an array")
        if len(steps) > MAX_SIMULATE_BLOCKS:
            raise RpcFailure(CLIENT_LIMIT_EXCEEDED, f"too many blocks: {len(steps)}, at most {MAX_SIMULATE_BLOCKS}")
        bundle = self.evm.bundle()
        number, timestamp = self.block.number, self.block.timestamp
        blocks = []
        for i, step in enumerate(steps):
            step = _object(step, f"blockStateCalls[{i}]")
            overrides = _block_overrides(step.get("blockOverrides")) or {}
            # Numbers and times go up from block to block, and the numbers stay
            # within MAX_SIMULATE_BLOCKS of the base block, as geth has them.
            if overrides.setdefault("number", number + 1) <= number:
                raise RpcFailure(BLOCK_NUMBER_NOT_INCREASING,
                                 f"block numbers must be in order: {overrides['number']} <= {number}")
            if overrides["number"] - self.block.number > MAX_SIMULATE_BLOCKS:
                raise RpcFailure(CLIENT_LIMIT_EXCEEDED, f"too many blocks: block {overrides['number']} is more "
                                                        f"than {MAX_SIMULATE_BLOCKS} after {self.block.number}")
            if overrides.setdefault("time", timestamp + 12) <= timestamp:
                raise RpcFailure(BLOCK_TIME_NOT_INCREASING,
                                 f"block timestamps must be in order: {overrides['time']} <= {timestamp}")
            number, timestamp = overrides["number"], overrides["time"]
            gas_limit = overrides.get("gasLimit", self.block.gas_limit)
            step_overrides = _overrides(step.get("stateOverrides"), "stateOverrides")
            if step_overrides:
                bundle.override_state(step_overrides)
            block_hash = "0x" + keccak256(b"quorvelevm simulated block " + number.to_bytes(32, "big")).hex()
            block_calls = step.get("calls") or []
            if not isinstance(block_calls, list):
                raise RpcFailure(INVALID_PARAMS, f"invalid blockStateCalls[{i}].calls: expected an array")
            calls, gas_used, log_index = [], 0, 0
            for j, call in enumerate(block_calls):
                call = _object(call, f"blockStateCalls[{i}].calls[{j}]")
                if validation and "nonce" not in call and call.get("from"):
                    # The sender's next nonce in the simulated state, as the spec asks.
                    call = dict(call, nonce=_hex(bundle.account(_address(call["from"], "from")).next_nonce))
                # A call without gas gets what the block has left (at most what the rules let one
                # transaction ask for); none may go past the block's limit.
                gas = (_quantity(call["gas"], "gas") if "gas" in call
                       else min(gas_limit - gas_used, self.evm.max_transaction_gas or gas_limit))
                if gas_used + gas > gas_limit:
                    raise RpcFailure(BLOCK_GAS_LIMIT_REACHED,
                                     f"block gas limit reached: {gas_used} + {gas} > {gas_limit}")
                tx = self._transaction(dict(call, gas=_hex(gas)))
                try:
                    result = bundle.run(tx, self.block, block_overrides=overrides, validation=validation)
                except InvalidTransaction as e:
                    raise self._refusal(e) from None
                gas_used += result.gas_used
                logs = []
                for address, topics, data in _logs_of(result, trace_transfers):
                    logs.append({"address": address, "topics": topics, "data": data, "blockNumber": _hex(number),
                                 "blockHash": block_hash, "transactionIndex": _hex(j), "logIndex": _hex(log_index),
                                 "transactionHash": "0x" + bytes(32).hex(), "removed": False})
                    log_index += 1
                entry: dict[str, Any] = {"returnData": _data(result.return_data), "logs": logs,
                                         "gasUsed": _hex(result.gas_used), "status": "0x1" if result.success else "0x0"}
                if not result.success:
                    entry["error"] = self._failure(result).to_json()
                calls.append(entry)
            blocks.append({"number": _hex(number), "hash": block_hash, "timestamp": _hex(timestamp),
                           "gasLimit": _hex(gas_limit), "gasUsed": _hex(gas_used),
                           "baseFeePerGas": _hex(overrides.get("baseFeePerGas", self.block.base_fee if validation
                                                               else 0)),
                           "feeRecipient": overrides.get("feeRecipient", str(self.block.coinbase)).lower(),
                           "calls": calls})
        return blocks

    def eth_get_balance(self, params: list[Any]) -> str:
        self._block_param(params, 1)
        return _hex(self.provider.get_account_info(Address(_address(params[0] if params else None, "address"))).balance)

    def eth_get_transaction_count(self, params: list[Any]) -> str:
        self._block_param(params, 1)
        return _hex(self.provider.get_account_info(Address(_address(params[0] if params else None,
                                                                    "address"))).next_nonce)

    def eth_get_code(self, params: list[Any]) -> str:
        self._block_param(params, 1)
        return _data(bytes(self.provider.get_contract_code(Address(_address(params[0] if params else None, "address")))
                           or b""))

    def eth_get_storage_at(self, params: list[Any]) -> str:
        if len(params) < 2:
            raise RpcFailure(INVALID_PARAMS, "expected address and slot")
        self._block_param(params, 2)
        value = list(self.provider.get_storage_slots(Address(_address(params[0], "address")),
                                                      [_quantity(params[1], "slot")]))[0]
        return "0x" + int(value).to_bytes(32, "big").hex()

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


def open_service(*, rpc: str | None = None, block: int | None = None, rules: Rules | None = "osaka",
                 cache: str | None = None, workers: int = 8, gas_cap: int = DEFAULT_GAS_CAP,
                 call_timeout: float | None = DEFAULT_CALL_TIMEOUT) -> Service:
    """The service over a fork of the node at `rpc` (pinned at `block`), or over an empty chain."""
    provider: StateProvider
    if rpc:
        from quorvelevm.rpc import RpcStateProvider
        provider = RpcStateProvider(rpc, "latest" if block is None else block, cache_path=cache)
        pinned = provider.block_info()
    else:
        provider = MockChain()
        pinned = BlockInfo(number=block or 1, gas_limit=30_000_000, chain_id=1)
    return Service(provider, pinned, rules=rules, workers=workers, gas_cap=gas_cap, call_timeout=call_timeout)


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
