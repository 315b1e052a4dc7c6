"""eth_simulateV1 as geth answers it: blocks after the served head (the gaps
between numbered blocks filled with empty ones), each with its state
overrides, its calls run one after another and its header. Over a saved
state (a MockChain) the blocks are built natively and carry every header
field a client returns (hashes, roots, bloom, size); over a node's fork the
state is not at hand to hash, and the blocks carry the fields that do not
need it."""
from __future__ import annotations

from typing import Any

from _quorvelevm import (EVM, AccountInfo, BlockHeader, InvalidBlock, InvalidTransaction, MockChain, SimulationResult,
                         Status, keccak256)

from quorvelevm import _rpc_params as p
from quorvelevm._rpc_params import SERVER_ERROR, RpcFailure
from quorvelevm.serve import (BLOCK_GAS_LIMIT_REACHED, BLOCK_NUMBER_NOT_INCREASING, BLOCK_TIME_NOT_INCREASING,
                              CLIENT_LIMIT_EXCEEDED, MAX_SIMULATE_BLOCKS, Service, _block_overrides,
                              _effective_price, _logs_of, _overrides)

TIME_STEP = 12  # seconds between blocks without a time override, geth's
VM_ERROR = -32015  # a call's failure other than a revert
_PAYLOAD_FIELDS = frozenset(("blockStateCalls", "validation", "traceTransfers", "returnFullTransactions"))
_STEP_FIELDS = frozenset(("blockOverrides", "stateOverrides", "calls"))
_ZERO_HASH = "0x" + "00" * 32


def _steps(service: Service, steps: list[Any]) -> list[tuple[dict[str, Any], Any, list[Any]]]:
    """The blocks to build: (block overrides with number and time, state
    overrides, calls), numbers and times going up, gaps filled, as geth has them."""
    number, timestamp = service.block.number, service.block.timestamp
    out: list[tuple[dict[str, Any], Any, list[Any]]] = []
    for i, step in enumerate(steps):
        where = f"blockStateCalls[{i}]"
        step = p.obj(step, where)
        unknown = sorted(set(step) - _STEP_FIELDS)
        if unknown:
            raise p.invalid(f"{where}.{unknown[0]}", "unknown field")
        overrides = _block_overrides(step.get("blockOverrides"), f"{where}.blockOverrides", simulate=True) or {}
        n = overrides.setdefault("number", number + 1)
        if n <= number:
            raise RpcFailure(BLOCK_NUMBER_NOT_INCREASING, f"block numbers must be in order: {n} <= {number}")
        if n - service.block.number > MAX_SIMULATE_BLOCKS:
            raise RpcFailure(CLIENT_LIMIT_EXCEEDED, f"too many blocks: block {n} is more than {MAX_SIMULATE_BLOCKS} after "
                                                    f"{service.block.number}")
        for gap in range(number + 1, n):
            timestamp += TIME_STEP
            out.append(({"number": gap, "time": timestamp}, None, []))
        t = overrides.setdefault("time", timestamp + TIME_STEP)
        if t <= timestamp:
            raise RpcFailure(BLOCK_TIME_NOT_INCREASING, f"block timestamps must be in order: {t} <= {timestamp}")
        number, timestamp = n, t
        out.append((overrides, _overrides(step.get("stateOverrides"), f"{where}.stateOverrides"),
                    p.array(step.get("calls") or [], f"{where}.calls")))
    return out


class _NativeBlocks:
    """Blocks built on a copy of the served MockChain: every header field."""

    def __init__(self, service: Service, chain: MockChain) -> None:
        self.service = service
        self.evm = EVM(chain.copy(), rules=service.evm.rules)
        self.parent = BlockHeader.from_rpc(service.head_header())

    def open(self, overrides: dict[str, Any], state: Any, validation: bool) -> int:
        b = self.service.block
        self.block = self.evm.simulate_block(
            self.parent, number=overrides["number"], timestamp=overrides["time"],
            gas_limit=overrides.get("gasLimit", b.gas_limit), coinbase=overrides.get("feeRecipient", b.coinbase),
            mix_hash=overrides.get("prevRandao", 0), base_fee=overrides.get("baseFeePerGas"),
            parent_beacon_block_root=overrides.get("beaconRoot"), validation=validation, chain_id=b.chain_id)
        if state:
            self.block.override_state(state)
        return self.block.header.base_fee or 0

    def account(self, address: str) -> AccountInfo:
        return self.block.account(address)

    @property
    def gas_used(self) -> int:
        return self.block.gas_used

    def run(self, tx: Any, base_fee: int, overrides: dict[str, Any]) -> SimulationResult:
        return self.block.run(tx, base_fee, overrides.get("blobBaseFee"))

    def close(self, overrides: dict[str, Any]) -> tuple[dict[str, Any], list[str]]:
        self.block.finish(overrides.get("withdrawals", []))
        self.parent = self.block.header
        header: dict[str, Any] = self.block.header.to_rpc()
        header["size"] = hex(self.block.size)
        if "withdrawalsRoot" in header:
            header["withdrawals"] = [{"index": hex(w.index), "validatorIndex": hex(w.validator_index),
                                      "address": str(w.address).lower(), "amount": hex(w.amount)}
                                     for w in overrides.get("withdrawals", [])]
        return header, ["0x" + h.hex() for h in self.block.transaction_hashes]


class _ForkBlocks:
    """Blocks over an overlay of a node's fork: the fields that need no state hash."""

    def __init__(self, service: Service) -> None:
        self.service = service
        self.bundle = service.evm.bundle()
        self.gas_used = 0

    def open(self, overrides: dict[str, Any], state: Any, validation: bool) -> int:
        if state:
            self.bundle.override_state(state)
        self.overrides, self.validation, self.gas_used = overrides, validation, 0
        return int(overrides.get("baseFeePerGas", self.service.block.base_fee if validation else 0))

    def account(self, address: str) -> AccountInfo:
        return self.bundle.account(address)

    def run(self, tx: Any, base_fee: int, overrides: dict[str, Any]) -> SimulationResult:
        seen = dict(overrides, baseFeePerGas=base_fee)
        seen.pop("withdrawals", None)
        seen.pop("beaconRoot", None)
        result = self.bundle.run(tx, self.service.block, block_overrides=seen, validation=self.validation)
        self.gas_used += result.gas_used
        return result

    def close(self, overrides: dict[str, Any]) -> tuple[dict[str, Any], list[str]]:
        b, number = self.service.block, overrides["number"]
        header = {"number": hex(number),
                  "hash": "0x" + keccak256(b"quorvelevm simulated block " + number.to_bytes(32, "big")).hex(),
                  "timestamp": hex(overrides["time"]), "gasLimit": hex(overrides.get("gasLimit", b.gas_limit)),
                  "gasUsed": hex(self.gas_used),
                  "baseFeePerGas": hex(overrides.get("baseFeePerGas", b.base_fee if self.validation else 0)),
                  "miner": str(overrides.get("feeRecipient", b.coinbase)).lower()}
        return header, []


def _log_json(log: tuple[str, list[str], str], header: dict[str, Any], tx_hash: str, index: int,
              log_index: int) -> dict[str, Any]:
    address, topics, data = log
    return {"address": address, "topics": topics, "data": data, "blockNumber": header["number"],
            "blockHash": header["hash"], "blockTimestamp": header.get("timestamp"), "transactionHash": tx_hash,
            "transactionIndex": hex(index), "logIndex": hex(log_index), "removed": False}


def _call_error(result: SimulationResult) -> dict[str, Any]:
    """A failed call's error: geth's code 3 with the data for a revert, -32015 for another failure."""
    if result.status == Status.REVERTED:
        return Service._failure(result).to_json()
    return {"code": VM_ERROR, "message": result._geth_error}


def _full_transaction(call: dict[str, Any], tx_hash: str, header: dict[str, Any], index: int, sender: str,
                      gas: int, nonce: int, chain_id: int, base_fee: int) -> dict[str, Any]:
    """A call as eth_getTransactionByHash gives the unsigned transaction geth makes of it."""
    fee_cap = 0 if "gasPrice" in call else p.quantity(call.get("maxFeePerGas", "0x0"), "maxFeePerGas")
    tip = 0 if "gasPrice" in call else p.quantity(call.get("maxPriorityFeePerGas", "0x0"), "maxPriorityFeePerGas")
    kind = 4 if call.get("authorizationList") else 3 if call.get("blobVersionedHashes") else 2
    out: dict[str, Any] = {
        "blockHash": header["hash"], "blockNumber": header["number"], "from": sender, "gas": hex(gas),
        "gasPrice": hex(min(fee_cap, tip + base_fee)), "maxFeePerGas": hex(fee_cap),
        "maxPriorityFeePerGas": hex(tip), "hash": tx_hash, "input": call.get("input", call.get("data")) or "0x",
        "nonce": hex(nonce), "to": call["to"].lower() if call.get("to") else None, "transactionIndex": hex(index),
        "value": hex(p.quantity(call.get("value", "0x0"), "value")), "type": hex(kind),
        "accessList": call.get("accessList") or [], "chainId": hex(chain_id), "v": "0x0", "r": "0x0", "s": "0x0",
        "yParity": "0x0"}
    if kind == 3:
        out["maxFeePerBlobGas"] = hex(p.quantity(call.get("maxFeePerBlobGas", "0x0"), "maxFeePerBlobGas"))
        out["blobVersionedHashes"] = call["blobVersionedHashes"]
    if kind == 4:
        out["authorizationList"] = call["authorizationList"]
    return out


def simulate(service: Service, params: list[Any]) -> list[dict[str, Any]]:
    if not params:
        raise p.invalid("params", "missing simulation payload")
    payload = p.obj(params[0], "payload")
    unknown = sorted(set(payload) - _PAYLOAD_FIELDS)
    if unknown:
        raise p.invalid(f"payload.{unknown[0]}", "unknown field")
    service._block_param(params, 1)
    validation, transfers = bool(payload.get("validation")), bool(payload.get("traceTransfers"))
    full = bool(payload.get("returnFullTransactions"))
    steps = p.array(payload.get("blockStateCalls") or [], "blockStateCalls")
    if len(steps) > MAX_SIMULATE_BLOCKS:
        raise RpcFailure(CLIENT_LIMIT_EXCEEDED, f"too many blocks: {len(steps)}, at most {MAX_SIMULATE_BLOCKS}")
    planned = _steps(service, steps)
    chain = service.provider
    blocks: _NativeBlocks | _ForkBlocks = (_NativeBlocks(service, chain) if isinstance(chain, MockChain)
                                           else _ForkBlocks(service))
    try:
        return _build(service, planned, blocks, validation, transfers, full)
    except InvalidBlock as e:
        raise RpcFailure(SERVER_ERROR, str(e)) from None


def _build(service: Service, planned: list[tuple[dict[str, Any], Any, list[Any]]],
           blocks: _NativeBlocks | _ForkBlocks, validation: bool, transfers: bool,
           full: bool) -> list[dict[str, Any]]:
    answer = []
    for i, (overrides, state, calls) in enumerate(planned):
        base_fee = blocks.open(overrides, state, validation)
        gas_limit = overrides.get("gasLimit", service.block.gas_limit)
        ran = []
        for j, call in enumerate(calls):
            call = p.call_object(call, f"blockStateCalls[{i}].calls[{j}]")
            sender = p.address(call["from"], "from") if call.get("from") is not None else "0x" + "00" * 20
            # A call without a nonce takes its sender's next one; without gas, what the block has left
            # (at most what the rules let one transaction have); none may pass the block's limit.
            nonce = p.quantity(call["nonce"], "nonce", 64) if "nonce" in call else blocks.account(sender).next_nonce
            used = blocks.gas_used
            gas = (p.quantity(call["gas"], "gas", 64) if "gas" in call
                   else min(gas_limit - used, service.evm.max_transaction_gas or gas_limit))
            if used + gas > gas_limit:
                raise RpcFailure(BLOCK_GAS_LIMIT_REACHED, f"block gas limit reached: {used} + {gas} > {gas_limit}")
            tx = service._transaction(dict(call, gas=hex(gas), nonce=hex(nonce)))
            # Outside validation a call that pays no gas price sees a base fee of 0, as geth runs it.
            seen = base_fee if validation or _effective_price(call, base_fee) else 0
            try:
                result = blocks.run(tx, seen, overrides)
            except InvalidTransaction as e:
                raise service._refusal(e) from None
            ran.append((call, sender, gas, nonce, result))
        header, hashes = blocks.close(overrides)
        hashes = hashes or [_ZERO_HASH] * len(ran)
        results, log_index = [], 0
        for j, (call, sender, gas, nonce, result) in enumerate(ran):
            logs = []
            for log in _logs_of(result, transfers):
                logs.append(_log_json(log, header, hashes[j], j, log_index))
                log_index += 1
            entry: dict[str, Any] = {"returnData": "0x" + result.return_data.hex(), "logs": logs,
                                     "gasUsed": hex(result.gas_used), "maxUsedGas": hex(result.max_gas_used),
                                     "status": "0x1" if result.success else "0x0"}
            if not result.success:
                entry["error"] = _call_error(result)
            results.append(entry)
        header["uncles"] = []
        header["transactions"] = [
            _full_transaction(call, hashes[j], header, j, sender, gas, nonce, service.block.chain_id,
                              int(header.get("baseFeePerGas", "0x0"), 16))
            for j, (call, sender, gas, nonce, _) in enumerate(ran)] if full else hashes
        header["calls"] = results
        answer.append(header)
    return answer
