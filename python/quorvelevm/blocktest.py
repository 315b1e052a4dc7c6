"""Filled Ethereum blockchain tests (BlockchainTests) on EVM.apply_block.

    python -m quorvelevm blocktest PATH... [--json]

Each test starts from its genesis block and pre-state; every block is
decoded from its RLP and applied on top of its parent (side chains
included: each block's state is kept by its hash), and a block the file
marks with expectException must be refused. At the end the state of the
file's last block (lastblockhash) must have the post state's root.
"""
from __future__ import annotations

import json
import re
import sys
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

from _quorvelevm import EVM, Block, BlockHeader, InvalidBlock, MockChain
from quorvelevm._types import Rules
from quorvelevm.statetest import FORK_RULES, Malformed, files_of, print_outcomes

_TRANSITION = re.compile(r"^(\w+?)To(\w+)At(Time)?(\d+)(k?)$")


@dataclass
class Outcome:
    name: str
    path: str
    passed: bool
    reason: str = ""


def _rules_of(network: str) -> tuple[Rules, Rules, bool, int]:
    """(rules before, rules after, by timestamp, at): a plain fork switches at 0."""
    if network in FORK_RULES:
        return FORK_RULES[network], FORK_RULES[network], False, 0
    m = _TRANSITION.match(network)
    if not m or m[1] not in FORK_RULES or m[2] not in FORK_RULES:
        raise Malformed(f"unknown network {network!r}")
    at = int(m[4]) * (1000 if m[5] else 1)
    return FORK_RULES[m[1]], FORK_RULES[m[2]], bool(m[3]), at


def _bytes(text: Any, field: str) -> bytes:
    if not isinstance(text, str) or not text.startswith("0x"):
        raise Malformed(f"{field}: expected 0x-hex text")
    try:
        return bytes.fromhex(text[2:])
    except ValueError:
        raise Malformed(f"{field}: not hexadecimal") from None


def _post_root(test: dict[str, Any]) -> bytes:
    if "postStateHash" in test:
        return _bytes(test["postStateHash"], "postStateHash")
    post = test.get("postState")
    if not isinstance(post, dict):
        raise Malformed("postState: not an object")
    return MockChain.load({a: _account(a, v) for a, v in post.items()}).state_root()


def _account(address: str, v: Any) -> dict[str, Any]:
    if not isinstance(v, dict):
        raise Malformed(f"account {address}: not an object")
    try:
        return {"nonce": int(v["nonce"], 16), "balance": int(v["balance"], 16), "code": _bytes(v["code"], "code"),
                "storage": {int(k, 16): int(s, 16) for k, s in v["storage"].items()}}
    except (KeyError, TypeError, ValueError, AttributeError):
        raise Malformed(f"account {address}: expected nonce, balance, code and storage as hex") from None


def run_test(name: str, path: str, test: dict[str, Any]) -> Outcome:
    if not isinstance(test, dict):
        raise Malformed("not an object")
    blocks = test.get("blocks", [])
    if not isinstance(blocks, list) or not all(isinstance(b, dict) for b in blocks):
        raise Malformed("blocks: expected an array of objects")
    before, after, by_time, at = _rules_of(test.get("network", ""))
    pre = test.get("pre")
    if not isinstance(pre, dict):
        raise Malformed("pre: not an object")
    genesis = Block.from_rlp(_bytes(test.get("genesisRLP"), "genesisRLP")).header
    chain = MockChain.load({a: _account(a, v) for a, v in pre.items()})
    chain.set_block_hash(0, genesis.hash)
    if chain.state_root() != genesis.state_root:
        return Outcome(name, path, False, "the pre-state's root is not the genesis block's")
    states: dict[bytes, tuple[MockChain, BlockHeader]] = {genesis.hash: (chain, genesis)}
    for k, entry in enumerate(blocks):
        expected_invalid = "expectException" in entry
        raw = _bytes(entry.get("rlp"), f"blocks[{k}].rlp")
        try:
            block = Block.from_rlp(raw)
            parent_state = states.get(block.header.parent_hash)
            if parent_state is None:
                raise InvalidBlock("unknown parent")
            parent_chain, parent = parent_state
            header = block.header
            rules = after if (header.timestamp if by_time else header.number) >= at else before
            work = parent_chain.copy()
            EVM(work, rules=rules).apply_block(header, block.transactions, withdrawals=block.withdrawals,
                                               parent=parent, ommers=block.ommers)
        except ValueError as e:  # InvalidBlock, or a block that does not decode
            if expected_invalid:
                continue
            return Outcome(name, path, False, f"block {k} refused: {e}")
        if expected_invalid:
            return Outcome(name, path, False, f"block {k} applied, expected refused ({entry['expectException']})")
        states[header.hash] = (work, header)
    last = _bytes(test.get("lastblockhash"), "lastblockhash")
    if last not in states:
        return Outcome(name, path, False, f"last block 0x{last.hex()} not reached")
    root, expected = states[last][0].state_root(), _post_root(test)
    if root != expected:
        return Outcome(name, path, False, f"post state root 0x{root.hex()}, expected 0x{expected.hex()}")
    return Outcome(name, path, True)


def run(paths: Iterable[str]) -> list[Outcome]:
    out = []
    for path in files_of(paths):
        try:
            tests = json.loads(path.read_bytes())
        except ValueError as e:
            raise Malformed(f"{path}: not JSON: {e}") from None
        if not isinstance(tests, dict):
            raise Malformed(f"{path}: expected an object of tests")
        for name, test in tests.items():
            try:
                out.append(run_test(name, str(path), test))
            except Malformed as e:
                raise Malformed(f"{path}::{name}: {e}") from None
    return out


def report(paths: Iterable[str], as_json: bool = False, min_pass: float = 1.0) -> int:
    """One line per failing test and `N/M passed` (or one JSON object); exit
    status 0 when at least min_pass of the tests passed, 1 otherwise, 2 when
    a file cannot be read or is not a blockchain test."""
    try:
        outcomes = run(paths)
    except (OSError, Malformed) as e:
        print(f"quorvelevm blocktest: error: {e}", file=sys.stderr)
        return 2
    return print_outcomes([(o.passed, o.path, o.name, o.reason) for o in outcomes], "test", as_json, min_pass)


__all__ = ["Outcome", "report", "run", "run_test"]
