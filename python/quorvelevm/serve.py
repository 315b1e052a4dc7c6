"""A local JSON-RPC simulation service: eth_call, eth_estimateGas,
eth_simulateV1 and debug_traceCall (callTracer) over a fork of a node's state
or an empty in-memory chain, for any Ethereum client (web3.py, ethers, viem,
cast).

    python -m quorvelevm serve [--rpc URL] [--block N] [--host 127.0.0.1] [--port 8545]
                               [--rules cancun] [--cache PATH] [--workers N]

Runs go to a pool of native threads (the engine lets the interpreter lock go
while it runs), so concurrent requests proceed in parallel. Built on aiohttp.
"""
from __future__ import annotations

import asyncio
import json
import sys
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable

from _quorvelevm import (EVM, AccessListEntry, Address, BlockInfo, ExecutionReverted, InvalidTransaction, MockChain,
                         SimulationResult, StateProvider, Transaction, __version__, keccak256)

PARSE_ERROR, INVALID_REQUEST, METHOD_NOT_FOUND, INVALID_PARAMS, SERVER_ERROR = -32700, -32600, -32601, -32602, -32000
REVERTED = 3
# eth_simulateV1's traceTransfers: ETH moves logged as ERC-20 transfers from this address.
TRANSFER_LOG_ADDRESS = "0x" + "ee" * 20
TRANSFER_TOPIC = "0x" + keccak256(b"Transfer(address,address,uint256)").hex()
BLOCK_TAGS = ("latest", "pending", "safe", "finalized")


class RpcFailure(Exception):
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

    def __init__(self, provider: StateProvider, block: BlockInfo, *, rules: str | None = "cancun",
                 workers: int = 8) -> None:
        self.provider, self.block = provider, block
        self.evm = EVM(provider, rules=rules)
        self.pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="quorvelevm-rpc")
        self.methods: dict[str, Callable[[list[Any]], Any]] = {
            "eth_call": self.eth_call, "eth_estimateGas": self.eth_estimate_gas,
            "eth_simulateV1": self.eth_simulate_v1, "debug_traceCall": self.debug_trace_call,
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

    def _transaction(self, value: Any, gas_cap: int | None = None) -> Transaction:
        call = _object(value, "transaction")
        sender = _address(call["from"], "from") if call.get("from") else None
        data = call.get("input", call.get("data"))
        fields: dict[str, Any] = {
            "nonce": _quantity(call["nonce"], "nonce") if "nonce" in call else 0,
            "gas_limit": _quantity(call["gas"], "gas") if "gas" in call else gas_cap or self.block.gas_limit,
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
    def _failure(result: SimulationResult) -> RpcFailure:
        if result.reason == "Reverted":
            reason = result.revert_reason
            message = "execution reverted" if reason in (None, "Reverted") or (reason or "").startswith("0x") \
                else f"execution reverted: {reason}"
            return RpcFailure(REVERTED, message, _data(result.return_data))
        return RpcFailure(SERVER_ERROR, result.reason.lower())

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
        try:
            return _hex(self.evm.estimate_gas(self._transaction(params[0]), self.block, state_overrides=overrides))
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

    def eth_simulate_v1(self, params: list[Any]) -> list[dict[str, Any]]:
        if not params:
            raise RpcFailure(INVALID_PARAMS, "missing simulation payload")
        payload = _object(params[0], "payload")
        self._block_param(params, 1)
        validation, trace_transfers = bool(payload.get("validation")), bool(payload.get("traceTransfers"))
        bundle = self.evm.bundle()
        number, timestamp = self.block.number, self.block.timestamp
        blocks = []
        for i, step in enumerate(payload.get("blockStateCalls") or []):
            step = _object(step, f"blockStateCalls[{i}]")
            overrides = _block_overrides(step.get("blockOverrides")) or {}
            number = overrides.setdefault("number", number + 1)
            timestamp = overrides.setdefault("time", timestamp + 12)
            step_overrides = _overrides(step.get("stateOverrides"), "stateOverrides")
            if step_overrides:
                bundle.override_state(step_overrides)
            block_hash = "0x" + keccak256(b"quorvelevm simulated block " + number.to_bytes(32, "big")).hex()
            calls, gas_used, log_index = [], 0, 0
            for j, call in enumerate(step.get("calls") or []):
                call = _object(call, f"blockStateCalls[{i}].calls[{j}]")
                if validation and "nonce" not in call and call.get("from"):
                    # The sender's next nonce in the simulated state, as the spec asks.
                    call = dict(call, nonce=_hex(bundle.account(_address(call["from"], "from")).next_nonce))
                tx = self._transaction(call, gas_cap=self.block.gas_limit)
                try:
                    result = bundle.run(tx, self.block, block_overrides=overrides, validation=validation)
                except InvalidTransaction as e:
                    raise RpcFailure(-38014 if "nonce" in str(e) else SERVER_ERROR, str(e)) from None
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
                           "gasLimit": _hex(overrides.get("gasLimit", self.block.gas_limit)), "gasUsed": _hex(gas_used),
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
        if not isinstance(request, dict) or request.get("jsonrpc") != "2.0" or not isinstance(request.get("method"),
                                                                                               str):
            return {"jsonrpc": "2.0", "id": request.get("id") if isinstance(request, dict) else None,
                    "error": {"code": INVALID_REQUEST, "message": "invalid request"}}
        rid = request.get("id")
        params = request.get("params", [])
        try:
            method = self.methods.get(request["method"])
            if method is None:
                raise RpcFailure(METHOD_NOT_FOUND, f"the method {request['method']} does not exist/is not available")
            if not isinstance(params, list):
                raise RpcFailure(INVALID_PARAMS, "params must be an array")
            answer: dict[str, Any] = {"jsonrpc": "2.0", "id": rid, "result": method(params)}
        except RpcFailure as e:
            answer = {"jsonrpc": "2.0", "id": rid, "error": e.to_json()}
        except (ValueError, TypeError, OverflowError, KeyError) as e:
            answer = {"jsonrpc": "2.0", "id": rid, "error": {"code": INVALID_PARAMS, "message": str(e)}}
        except Exception as e:  # a provider's failure: reported, the service goes on
            answer = {"jsonrpc": "2.0", "id": rid, "error": {"code": SERVER_ERROR, "message": str(e)}}
        return None if "id" not in request else answer

    def answer(self, body: bytes) -> bytes:
        try:
            request = json.loads(body)
        except (ValueError, UnicodeDecodeError):
            return json.dumps({"jsonrpc": "2.0", "id": None,
                               "error": {"code": PARSE_ERROR, "message": "parse error"}}).encode()
        if isinstance(request, list):
            if not request:
                return json.dumps({"jsonrpc": "2.0", "id": None,
                                   "error": {"code": INVALID_REQUEST, "message": "empty batch"}}).encode()
            answers = [a for a in map(self.call_one, request) if a is not None]
            return json.dumps(answers).encode()
        one = self.call_one(request)
        return json.dumps(one).encode() if one is not None else b""


def _log(log: Any) -> tuple[str, list[str], str]:
    return str(log.src).lower(), ["0x" + t.to_bytes(32, "big").hex() for t in log.topics], _data(log.data)


def _logs_of(result: SimulationResult, transfers: bool) -> list[tuple[str, list[str], str]]:
    """The kept logs in order; with transfers, an ETH transfer log where each value-carrying frame begins."""
    if not transfers or result.trace is None:
        return [_log(log) for log in result.logs]
    out: list[tuple[str, list[str], str]] = []

    def walk(frame: Any) -> None:
        if not frame.success:
            return
        if frame.value and frame.kind in ("CALL", "CREATE", "CREATE2"):
            out.append((TRANSFER_LOG_ADDRESS, [TRANSFER_TOPIC, "0x" + bytes(12).hex() + bytes(frame.src).hex(),
                                               "0x" + bytes(12).hex() + bytes(frame.dst).hex()],
                        "0x" + frame.value.to_bytes(32, "big").hex()))
        logs = frame.logs
        k = 0
        for child in frame.children:  # the frame's own logs interleaved with its calls
            while k < len(logs) and k < child.log_position:
                out.append(_log(logs[k]))
                k += 1
            walk(child)
        out.extend(_log(log) for log in logs[k:])

    walk(result.trace)
    return out


def make_app(service: Service) -> Any:
    from aiohttp import web

    async def handle(request: web.Request) -> web.Response:
        body = await request.read()
        answer = await asyncio.get_running_loop().run_in_executor(service.pool, service.answer, body)
        return web.Response(body=answer, content_type="application/json")

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_post("/", handle)
    return app


def prepare_process() -> None:
    """A serving process hands the interpreter lock between the event loop
    and the engine threads for every request: a short switch interval keeps
    each handoff from waiting out Python's default 5 ms."""
    sys.setswitchinterval(0.0005)


def serve(*, rpc: str | None = None, block: int | None = None, host: str = "127.0.0.1", port: int = 8545,
          rules: str | None = "cancun", cache: str | None = None, workers: int = 8) -> None:
    """Runs the service until interrupted."""
    from aiohttp import web

    provider: StateProvider
    if rpc:
        from quorvelevm.rpc import RpcStateProvider
        provider = RpcStateProvider(rpc, "latest" if block is None else block, cache_path=cache)
        pinned = provider.block_info()
    else:
        provider = MockChain()
        pinned = BlockInfo(number=block or 1, gas_limit=30_000_000, chain_id=1)
    service = Service(provider, pinned, rules=rules, workers=workers)
    prepare_process()
    if host not in ("127.0.0.1", "localhost", "::1"):
        print(f"quorvelevm serve: listening on {host}, reachable from other machines", file=sys.stderr)
    print(f"quorvelevm serve: http://{host}:{port} (block {pinned.number}, rules {rules or 'own'})", file=sys.stderr)
    web.run_app(make_app(service), host=host, port=port, print=None, access_log=None)


class Running:
    """A service serving on a thread of its own (for tests and embedding): its URL and stop()."""

    def __init__(self, service: Service, host: str = "127.0.0.1", port: int = 0) -> None:
        import threading

        from aiohttp import web

        self.service = service
        self._loop = asyncio.new_event_loop()
        self._runner = web.AppRunner(make_app(service), access_log=None)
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
            self._loop.run_until_complete(self._runner.cleanup())
            self._loop.close()

        self._thread = threading.Thread(target=main, name="quorvelevm-serve", daemon=True)
        self._thread.start()
        ready.wait()

    def stop(self) -> None:
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join()
        self.service.pool.shutdown()

    def __enter__(self) -> Running:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()
