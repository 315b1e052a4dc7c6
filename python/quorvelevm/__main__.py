"""Command line: simulate a call against a JSON-RPC node at a block, or run
filled Ethereum state tests.

    python -m quorvelevm call --rpc URL --from ADDR --to ADDR [--data HEX]
        [--value WEI] [--block N|latest] [--gas N] [--trace] [--cache PATH]
    python -m quorvelevm batch --rpc URL --block N IN.jsonl --out OUT.jsonl
        [--scheduler ADDRESS | --workers N] [--rules NAME] [--cache PATH]
    python -m quorvelevm statetest PATH... [--fork Cancun] [--json]

Exit status: 0 when the call succeeded, 1 when it failed or reverted, 2 for
usage, node or cache errors (one line on standard error, no traceback), 130
when interrupted (Ctrl-C). With --cache and a numbered --block, a command
that ran once runs again without the node.
"""
from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Callable
from typing import Any, NoReturn

USAGE_ERROR, CALL_FAILED, INTERRUPTED = 2, 1, 130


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


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value > 0:
        raise argparse.ArgumentTypeError(f"not a number of seconds > 0: {text!r}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quorvelevm", description="Simulate transactions against real chain state.")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    call = commands.add_parser("call", help="simulate a call at a block and print its outcome")
    call.add_argument("--rpc", required=True, metavar="URL", help="the node's JSON-RPC endpoint")
    call.add_argument("--from", dest="sender", required=True, metavar="ADDR", help="the caller")
    call.add_argument("--to", required=True, metavar="ADDR", help="the contract or account called")
    call.add_argument("--data", type=_hex_bytes, default=b"", metavar="HEX", help="calldata in hex")
    call.add_argument("--value", type=_bounded("value", 2**256 - 1), default=0, metavar="WEI",
                      help="value sent, in wei")
    call.add_argument("--block", type=_block, default="latest", metavar="N|latest", help="the block to run at")
    call.add_argument("--gas", type=_bounded("gas", 2**32 - 1), default=30_000_000, metavar="N", help="gas limit")
    call.add_argument("--trace", action="store_true", help="print the call tree")
    call.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers")
    call.add_argument("--timeout", type=_seconds, default=10.0, help=argparse.SUPPRESS)
    batch = commands.add_parser("batch", help="simulate many transactions from a JSON-lines file")
    batch.add_argument("--rpc", required=True, metavar="URL", help="the node's JSON-RPC endpoint")
    batch.add_argument("--block", required=True, type=_bounded("block", 2**64 - 1), metavar="N",
                       help="the block to run at (a number: every worker pins the same one)")
    batch.add_argument("input", metavar="IN.jsonl", help='one transaction per line: {"from", "to", "data", "value", "gas"}')
    batch.add_argument("--out", required=True, metavar="OUT.jsonl", help="one result per line, in input order")
    where = batch.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a Dask scheduler to spread the batch over")
    where.add_argument("--workers", type=_bounded("workers", 1024), metavar="N",
                       help="start a local Dask cluster of N worker processes")
    batch.add_argument("--rules", metavar="NAME", help="the engine's rule set (default: its own)")
    batch.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers, shared by workers")
    batch.add_argument("--chunk-size", type=_bounded("chunk size", 2**31), default=None, metavar="N",
                       help="transactions per task on a cluster (default 10000)")
    statetest = commands.add_parser("statetest", help="run filled Ethereum state tests (GeneralStateTests)")
    statetest.add_argument("paths", nargs="+", metavar="PATH", help="a state test file or a folder of them")
    statetest.add_argument("--fork", default="Cancun", help="the fork whose post states are checked")
    statetest.add_argument("--json", action="store_true", help="print the outcome as one JSON object")
    statetest.add_argument("--rules", default="cancun",
                           help="the engine's rules: 'cancun' (Ethereum's) or 'own' (the engine's own)")
    statetest.add_argument("--min-pass", type=float, default=1.0, metavar="FRACTION",
                           help="exit 0 when at least this share of the cases passes (default: all)")
    serve = commands.add_parser("serve", help="a local JSON-RPC simulation service (eth_call, eth_estimateGas, "
                                              "eth_simulateV1, debug_traceCall)")
    serve.add_argument("--rpc", metavar="URL", help="fork this node's state (default: an empty in-memory chain)")
    serve.add_argument("--block", type=int, metavar="N", help="the block to fork at (default: the latest)")
    serve.add_argument("--host", default="127.0.0.1", help="the address to listen on (default 127.0.0.1)")
    serve.add_argument("--port", type=int, default=8545, help="the port to listen on (default 8545)")
    serve.add_argument("--rules", default="cancun", help="'cancun' (Ethereum's rules, the default) or 'own'")
    serve.add_argument("--cache", metavar="PATH", help="SQLite file caching the node's answers")
    serve.add_argument("--workers", type=_bounded("workers", 1024), default=8, metavar="N",
                       help="native threads running requests (default 8)")
    return parser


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

        return statetest.report(args.paths, args.fork, args.json, None if args.rules == "own" else args.rules,
                                args.min_pass)
    if args.command == "batch":
        return _batch(args)
    if args.command == "serve":
        try:
            from quorvelevm.serve import serve
            import aiohttp  # noqa: F401
        except ImportError:
            return _fail("the service needs aiohttp: pip install 'quorvelevm[serve]'")
        serve(rpc=args.rpc, block=args.block, host=args.host, port=args.port,
              rules=None if args.rules == "own" else args.rules, cache=args.cache, workers=args.workers)
        return 0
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
            result = q.EVM(provider).simulate(tx, provider.block_info())
    except (RpcError, ValueError, OSError) as e:
        return _fail(str(e))
    print(f"block     {provider.block_number}")
    print(f"success   {result.success}")
    print(f"gas used  {result.gas_used}")
    print(f"return    0x{result.return_data.hex()}")
    if not result.success:
        print(f"revert    {result.revert_reason}")
    if args.trace:
        print(q.format_trace(result))
    return 0 if result.success else CALL_FAILED


def _transaction(q: Any, line: str, number: int) -> Any:
    try:
        fields = json.loads(line)
        if not isinstance(fields, dict):
            raise ValueError("not a JSON object")
        unknown = set(fields) - {"from", "to", "data", "value", "gas"}
        if unknown:
            raise ValueError(f"unknown keys {sorted(unknown)}")
        data = fields.get("data") or "0x"
        gas, value = fields.get("gas", 30_000_000), fields.get("value", 0)
        for name, n, top in (("gas", gas, 2**32 - 1), ("value", value, 2**256 - 1)):
            if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n <= top:
                raise ValueError(f"{name} must be an integer from 0 to {top}")
        return q.Transaction.call(q.Address(fields["from"]), q.Address(fields["to"]), _hex_bytes(data),
                                  gas_limit=gas, value=value)
    except KeyError as e:
        raise ValueError(f"line {number}: missing {e.args[0]!r}") from None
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
                                 rules=args.rules, progress=True)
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
