"""Command line: simulate a call against a JSON-RPC node at a block, replay a
past transaction, simulate a batch, run filled Ethereum state and blockchain
tests, or serve JSON-RPC.

    python -m quorvelevm call --rpc URL --from ADDR --to ADDR [--data HEX]
        [--value WEI] [--block N|latest] [--gas N] [--rules own|FORK] [--trace] [--cache PATH]
    python -m quorvelevm batch --rpc URL --block N IN.jsonl --out OUT.jsonl
        [--scheduler ADDRESS | --workers N] [--rules own|FORK] [--cache PATH]
    python -m quorvelevm statetest PATH... [--fork FORK] [--rules RULES] [--json]
    python -m quorvelevm blocktest PATH... [--json]
    python -m quorvelevm replay TXHASH --rpc URL [--rules FORK] [--trace] [--cache PATH]
    python -m quorvelevm serve [--rpc URL | --state FILE --headers FILE] [--rules osaka|...] [--port 8545] ...

Every command names its rule set with --rules: 'own' (the engine's own rules)
or a fork's ('frontier' ... 'osaka': Ethereum's as of that fork). Exit status: 0 when the call succeeded, 1 when it
failed or reverted, 2 for usage, input, node or cache errors (one line on
standard error, no traceback), 130 when interrupted (Ctrl-C). With --cache
and a numbered --block, a command that ran once runs again without the node.
"""
from __future__ import annotations

import argparse
import json
import math
import sys
from collections.abc import Callable
from typing import Any, NoReturn, cast, get_args

from quorvelevm._types import Rules

USAGE_ERROR, CALL_FAILED, INTERRUPTED = 2, 1, 130
RULES = ("own", *get_args(Rules))  # the rule sets by their command-line names


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, status 2
        self.exit(USAGE_ERROR, f"{self.prog}: error: {message}\n")


def _hex_bytes(text: str) -> bytes:
    text = text[2:] if text.lower().startswith("0x") else text
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not hex data: {text!r}") from None


def _block(text: str) -> int | str:
    if text.isdigit():
        return int(text)
    if text.lower().startswith("0x"):
        try:
            return int(text, 16)
        except ValueError:
            pass
    if text in ("latest", "safe", "finalized", "earliest"):
        return text
    raise argparse.ArgumentTypeError(f"not a block number or tag: {text!r}")


def _bounded(name: str, top: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not 0 <= value <= top:
            raise argparse.ArgumentTypeError(f"{name} must be from 0 to {top}, got {value}")
        return value

    return parse


def _engine_rules(name: str) -> Rules | None:
    """A rule set's command-line name as EVM takes it (the parser allows only RULES)."""
    return None if name == "own" else cast(Rules, name)


def _rules_option(parser: argparse.ArgumentParser, default: str) -> None:
    """--rules; a default of argparse.SUPPRESS leaves the attribute unset (the caller chooses)."""
    parser.add_argument("--rules", choices=RULES, default=default,
                        help="the rule set: 'own' (the engine's own) or Ethereum's as of a fork"
                             + (" (default: the fork's own)" if default == argparse.SUPPRESS else ""))


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"not a fraction from 0 to 1: {text!r}")
    return value


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds > 0: {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    from quorvelevm import __version__
    from quorvelevm.statetest import FORKS

    parser = _Parser(prog="quorvelevm", description="Simulate transactions against real chain state.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    shown = argparse.ArgumentDefaultsHelpFormatter  # --help shows each option's default
    call = commands.add_parser("call", help="simulate a call at a block and print its outcome", formatter_class=shown)
    call.add_argument("--rpc", required=True, metavar="URL", help="the node's JSON-RPC endpoint")
    call.add_argument("--from", dest="sender", required=True, metavar="ADDR", help="the caller")
    call.add_argument("--to", required=True, metavar="ADDR", help="the contract or account called")
    call.add_argument("--data", type=_hex_bytes, default=b"", metavar="HEX", help="calldata in hex")
    call.add_argument("--value", type=_bounded("value", 2**256 - 1), default=0, metavar="WEI",
                      help="value sent, in wei")
    call.add_argument("--block", type=_block, default="latest", metavar="N|latest", help="the block to run at")
    call.add_argument("--gas", type=_bounded("gas", 2**32 - 1), default=30_000_000, metavar="N", help="gas limit")
    _rules_option(call, "own")
    call.add_argument("--trace", action="store_true", help="print the call tree")
    call.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers")
    call.add_argument("--timeout", type=_seconds, default=10.0, help=argparse.SUPPRESS)
    replay = commands.add_parser("replay", help="run a past transaction as it ran in its block and print its outcome",
                                 formatter_class=shown)
    replay.add_argument("tx_hash", metavar="TXHASH", help="the transaction's hash")
    replay.add_argument("--rpc", required=True, metavar="URL", help="the node's JSON-RPC endpoint (an archive node for "
                                                                    "old blocks)")
    replay.add_argument("--rules", choices=RULES[1:], default=None,
                        help="the fork's rules (default: mainnet's at the block; another chain needs them)")
    replay.add_argument("--trace", action="store_true", help="print the call tree")
    replay.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers")
    batch = commands.add_parser("batch", help="simulate many transactions from a JSON-lines file",
                                formatter_class=shown)
    batch.add_argument("--rpc", required=True, metavar="URL", help="the node's JSON-RPC endpoint")
    batch.add_argument("--block", required=True, type=_bounded("block", 2**64 - 1), metavar="N",
                       help="the block to run at (a number: every worker pins the same one)")
    batch.add_argument("input", metavar="IN.jsonl",
                       help='one transaction per line: {"from", "to", "data", "value", "gas" (or "gasLimit"), '
                            '"nonce", "gasPrice" or "maxFeePerGas" and "maxPriorityFeePerGas"}; numbers as JSON '
                            'integers or as text, decimal or 0x-hex')
    batch.add_argument("--out", required=True, metavar="OUT.jsonl", help="one result per line, in input order")
    where = batch.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler to spread the batch over")
    where.add_argument("--workers", type=_bounded("workers", 1024), metavar="N",
                       help="start a local Dask cluster of N worker processes")
    _rules_option(batch, "own")
    batch.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers, shared by workers")
    batch.add_argument("--chunk-size", type=_bounded("chunk size", 2**31), default=10_000, metavar="N",
                       help="transactions per task on a cluster")
    statetest = commands.add_parser("statetest", help="run filled Ethereum state tests (GeneralStateTests)",
                                    formatter_class=shown)
    statetest.add_argument("paths", nargs="+", metavar="PATH", help="a state test file or a folder of them")
    statetest.add_argument("--fork", type=_fork(FORKS), default="Cancun",
                           help=f"the fork whose post states are checked: {', '.join(FORKS)}")
    statetest.add_argument("--json", action="store_true", help="print the outcome as one JSON object")
    _rules_option(statetest, argparse.SUPPRESS)
    statetest.add_argument("--min-pass", type=_fraction, default=1.0, metavar="FRACTION",
                           help="exit 0 when at least this share of the cases passes (1: all)")
    blocktest = commands.add_parser("blocktest", help="run filled Ethereum blockchain tests (BlockchainTests)",
                                    formatter_class=shown)
    blocktest.add_argument("paths", nargs="+", metavar="PATH", help="a blockchain test file or a folder of them")
    blocktest.add_argument("--json", action="store_true", help="print the outcome as one JSON object")
    blocktest.add_argument("--min-pass", type=_fraction, default=1.0, metavar="FRACTION",
                           help="exit 0 when at least this share of the tests passes (1: all)")
    serve = commands.add_parser("serve", help="a local JSON-RPC simulation service (eth_call, eth_estimateGas, "
                                              "eth_simulateV1, debug_traceCall)", formatter_class=shown)
    serve.add_argument("--rpc", metavar="URL", help="fork this node's state (default: an empty in-memory chain)")
    serve.add_argument("--block", type=_bounded("block", 2**64 - 1), metavar="N",
                       help="the block to fork at (default: the latest)")
    serve.add_argument("--host", default="127.0.0.1", help="the address to listen on")
    serve.add_argument("--port", type=_bounded("port", 65535), default=8545, help="the port to listen on")
    serve.add_argument("--rules", choices=RULES, default=None,
                       help="the rule set (default: the head's fork with --state, else osaka)")
    serve.add_argument("--state", metavar="FILE", help="serve this saved state (MockChain.save's file or geth's dump)")
    serve.add_argument("--headers", metavar="FILE",
                       help="with --state: a JSON list of block headers, oldest first, the last the head")
    serve.add_argument("--chain-id", type=_bounded("chain id", 2**64 - 1), default=1, metavar="N",
                       help="the chain id of a served state or an empty chain (default 1)")
    serve.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers")
    serve.add_argument("--workers", type=_at_least("workers", 1, 1024), default=8, metavar="N",
                       help="native threads running requests")
    serve.add_argument("--gas-cap", type=_bounded("gas cap", 2**64 - 1), default=50_000_000, metavar="N",
                       help="the most gas one call may use; 0: no cap")
    serve.add_argument("--call-timeout", type=_seconds, default=5.0, metavar="SECONDS",
                       help="the time one request's runs may take before they are stopped")
    serve.add_argument("--read-timeout", type=_seconds, default=30.0, metavar="SECONDS",
                       help="the time a client has to send a request's headers and body, and an idle "
                            "keep-alive connection stays open")
    serve.add_argument("--max-request-size", type=_at_least("request size", 1024, 2**31), default=5 * 1024 * 1024,
                       metavar="BYTES", help="the largest request body taken")
    return parser


def _at_least(name: str, low: int, top: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        value = _bounded(name, top)(text)
        if value < low:
            raise argparse.ArgumentTypeError(f"{name} must be from {low} to {top}, got {value}")
        return value

    return parse


def _fork(known: tuple[str, ...]) -> Callable[[str], str]:
    def parse(text: str) -> str:
        for fork in known:
            if fork.lower() == text.lower():
                return fork
        raise argparse.ArgumentTypeError(f"unknown fork {text!r}; known: {', '.join(known)}")

    return parse


def _fail(message: str, status: int = USAGE_ERROR) -> int:
    print(f"quorvelevm: error: {message}", file=sys.stderr)
    return status


def main(argv: list[str] | None = None) -> int:
    try:
        return _main(argv)
    except KeyboardInterrupt:
        print("quorvelevm: interrupted", file=sys.stderr)
        return INTERRUPTED


def _main(argv: list[str] | None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "statetest":
        from quorvelevm import statetest

        rules = statetest.FORK_RULES[args.fork] if "rules" not in args else _engine_rules(args.rules)
        return statetest.report(args.paths, args.fork, args.json, rules, args.min_pass)
    if args.command == "blocktest":
        from quorvelevm import blocktest

        return blocktest.report(args.paths, args.json, args.min_pass)
    if args.command == "batch":
        return _batch(args)
    if args.command == "serve":
        return _serve(args)
    if args.command == "replay":
        return _replay(args)
    import quorvelevm as q

    try:
        from quorvelevm.rpc import RpcError, RpcStateProvider
    except ModuleNotFoundError as e:
        return _fail(str(e))
    try:
        sender, to = q.Address(args.sender), q.Address(args.to)
    except (TypeError, ValueError) as e:
        return _fail(f"bad address: {e}")
    try:
        with RpcStateProvider(args.rpc, args.block, cache_path=args.cache, timeout=args.timeout) as provider:
            tx = q.Transaction.call(sender, to, args.data, gas_limit=args.gas, value=args.value)
            evm = q.EVM(provider, rules=_engine_rules(args.rules))
            if evm.rules is None:
                result = evm.simulate(tx, provider.block_info())
            else:  # as eth_call: no nonce or fee checks, a base fee of 0
                result = evm.simulate_bundle([tx], provider.block_info(), validation=False)[0]
    except (RpcError, ValueError, OSError) as e:
        return _fail(str(e))
    return _print_result(q, provider.block_number, result, args.trace)


def _print_result(q: Any, block: int, result: Any, trace: bool) -> int:
    print(f"block     {block}")
    print(f"success   {result.success}")
    print(f"gas used  {result.gas_used}")
    print(f"return    0x{result.return_data.hex()}")
    if not result.success:
        print(f"revert    {result.revert_reason}")
    if trace:
        print(q.format_trace(result))
    return 0 if result.success else CALL_FAILED


def _replay(args: argparse.Namespace) -> int:
    import quorvelevm as q

    try:
        from quorvelevm._replay import replay_in_block
        from quorvelevm.rpc import RpcError
    except ModuleNotFoundError as e:
        return _fail(str(e))
    digits = args.tx_hash[2:] if args.tx_hash.lower().startswith("0x") else args.tx_hash
    if len(digits) != 64 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        return _fail(f"a transaction hash is 32 bytes of hex, got {args.tx_hash!r}")
    try:
        block, result = replay_in_block(args.rpc, "0x" + digits.lower(), rules=cast(Rules | None, args.rules),
                                        cache_path=args.cache)
    except (RpcError, ValueError, OSError) as e:
        return _fail(str(e))
    return _print_result(q, block, result, args.trace)


def _serve(args: argparse.Namespace) -> int:
    try:
        import aiohttp  # noqa: F401

        from quorvelevm.serve import open_service, serve
        from quorvelevm.rpc import RpcError
    except ImportError:
        return _fail("the service needs aiohttp: pip install 'quorvelevm[serve]'")
    try:
        service = open_service(rpc=args.rpc, block=args.block,
                               rules="head" if args.rules is None else _engine_rules(args.rules), cache=args.cache,
                               workers=args.workers, gas_cap=args.gas_cap, call_timeout=args.call_timeout,
                               state=args.state, headers=args.headers, chain_id=args.chain_id)
        return serve(service, host=args.host, port=args.port, rules_name=service.evm.rules or "own",
                     read_timeout=args.read_timeout, max_request_size=args.max_request_size)
    except (RpcError, OSError, ValueError, OverflowError) as e:  # the node, the address or the port
        return _fail(f"serve: {e}")


_LINE_KEYS = {"from", "to", "data", "input", "value", "gas", "gasLimit", "nonce", "gasPrice", "maxFeePerGas",
              "maxPriorityFeePerGas"}


def _number(fields: dict[str, Any], name: str, top: int) -> int | None:
    """A line's number: a JSON integer, or text in decimal or 0x-hex (as call's options take it)."""
    value = fields.get(name)
    if value is None:
        return None
    if isinstance(value, str):
        try:
            value = int(value, 0)
        except ValueError:
            raise ValueError(f"{name}: not a number: {value!r}") from None
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= top:
        raise ValueError(f"{name} must be an integer from 0 to {top}, got {value!r}")
    return value


def _transaction(q: Any, line: str, number: int) -> Any:
    try:
        fields = json.loads(line)
        if not isinstance(fields, dict):
            raise ValueError("not a JSON object")
        unknown = set(fields) - _LINE_KEYS
        if unknown:
            raise ValueError(f"unknown keys {sorted(unknown)}")
        for a, b in (("data", "input"), ("gas", "gasLimit")):
            if a in fields and b in fields:
                raise ValueError(f"{a} and {b} both given")
        data = fields.get("data", fields.get("input")) or "0x"
        if not isinstance(data, str):
            raise ValueError(f"data must be hex text, got {type(data).__name__}")
        for key in ("from", "to"):
            if not isinstance(fields.get(key), str):
                raise ValueError(f"{key} must be an address as hex text")
        gas = _number(fields, "gas", 2**64 - 1) if "gas" in fields else _number(fields, "gasLimit", 2**64 - 1)
        options: dict[str, Any] = {"gas_limit": 30_000_000 if gas is None else gas,
                                   "value": _number(fields, "value", 2**256 - 1) or 0}
        nonce = _number(fields, "nonce", 2**64 - 1)
        if nonce is not None:
            options["nonce"] = nonce
        for key, name in (("gasPrice", "gas_price"), ("maxFeePerGas", "max_fee_per_gas"),
                          ("maxPriorityFeePerGas", "max_priority_fee_per_gas")):
            fee = _number(fields, key, 2**256 - 1)
            if fee is not None:
                options[name] = fee
        return q.Transaction.call(q.Address(fields["from"]), q.Address(fields["to"]), _hex_bytes(data), **options)
    except RecursionError:
        raise ValueError(f"line {number}: nested too deeply") from None
    except (ValueError, TypeError, argparse.ArgumentTypeError) as e:
        raise ValueError(f"line {number}: {e}") from None


def _result_line(r: Any) -> str:
    return json.dumps({"success": r.success, "gas_used": r.gas_used, "return_data": "0x" + r.return_data.hex(),
                       "revert_reason": r.revert_reason,
                       "logs": [{"address": log.src.to_checksum_hex(), "topics": [f"0x{t:064x}" for t in log.topics],
                                 "data": "0x" + log.data.hex()} for log in r.logs]})


def _batch(args: argparse.Namespace) -> int:
    import quorvelevm as q

    try:
        from quorvelevm.batch import RpcState, simulate_batch
        from quorvelevm.rpc import RpcError, RpcStateProvider
    except ModuleNotFoundError as e:
        return _fail(str(e))
    try:
        with open(args.input) as lines:
            txs = [_transaction(q, line, n) for n, line in enumerate(lines, 1) if line.strip()]
    except (OSError, ValueError) as e:
        return _fail(f"{args.input}: {e}")
    client, cluster = None, None
    try:
        with RpcStateProvider(args.rpc, args.block, cache_path=args.cache) as provider:
            block = provider.block_info()
        state = RpcState(args.rpc, args.block, args.cache)
        if args.scheduler or args.workers:
            try:
                from distributed import Client, LocalCluster
            except ModuleNotFoundError:
                return _fail("a cluster needs Dask: pip install 'quorvelevm[batch]'")
            if args.workers:
                cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
            client = Client(cluster or args.scheduler, timeout=30)
        results = simulate_batch(txs, block, state=state, client=client, chunk_size=args.chunk_size,
                                 rules=_engine_rules(args.rules), progress=True)
        with open(args.out, "w") as out:
            for r in results:
                out.write(_result_line(r) + "\n")
    except (RpcError, ValueError, OSError, TimeoutError) as e:
        return _fail(str(e))
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    failed = sum(not r.success for r in results)
    print(f"{len(results) - failed}/{len(results)} succeeded", file=sys.stderr)
    return 0 if not failed else CALL_FAILED


if __name__ == "__main__":
    sys.exit(main())
