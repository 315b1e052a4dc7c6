"""The JSON-RPC service under load, side by side in one run: a load generator
(aiohttp's client, 64 keep-alive connections, bounded in time) against the
service on 127.0.0.1 in a process of its own, holding the token of the
fixtures. Measures requests per second and p50/p99 latency for
  - eth_call of a token transfer;
  - web3_clientVersion, a method that does nothing: the stack's own limit;
  - eth_getProof of the token's account and two of its slots;
  - debug_traceCall of the transfer with the prestateTracer;
  - batches of 100 eth_calls (calls per second).

    python bench/serve.py [--seconds 5] [--rounds 3] [--workers 8] [--stacks]

With --stacks it first compares the HTTP stacks the service could be built
on, serving the same trivial method with the same handler: aiohttp (the one
it uses) and Starlette on uvicorn (when installed).
"""
import argparse
import asyncio
import json
import socket
import subprocess
import sys
import time

CONNECTIONS = 64


def token_call() -> dict:
    """The fixture token's transfer as eth_call parameters."""
    from python_peers import DATA, TX
    return {"from": TX["from"], "to": TX["to"], "data": "0x" + DATA.hex(), "gas": hex(200_000)}


def run_starlette(port: int, workers: int) -> None:
    import quorvelevm as q
    import uvicorn
    from starlette.applications import Starlette
    from starlette.requests import Request
    from starlette.responses import Response
    from starlette.routing import Route
    from quorvelevm.serve import Service, prepare_process

    service = Service(q.MockChain(), q.BlockInfo(number=1), workers=workers)
    prepare_process()

    async def handle(request: Request) -> Response:
        body = await request.body()
        answer = await asyncio.get_running_loop().run_in_executor(service.pool, service.answer, body)
        return Response(answer, media_type="application/json")

    uvicorn.run(Starlette(routes=[Route("/", handle, methods=["POST"])]), host="127.0.0.1", port=port,
                log_level="warning", access_log=False)


def run_server(port: int, workers: int) -> None:
    import quorvelevm as q
    from quorvelevm.serve import Service, make_app, prepare_process
    from aiohttp import web

    from python_peers import token_chain
    service = Service(token_chain(), q.BlockInfo(number=19_000_000, gas_limit=30_000_000), workers=workers)
    prepare_process()
    web.run_app(make_app(service), host="127.0.0.1", port=port, print=None, access_log=None)


class started:
    """A server process of this script (`flag` picks the stack) and its URL."""

    def __init__(self, flag: str, workers: int) -> None:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.process = subprocess.Popen([sys.executable, __file__, flag, str(self.port), "--workers", str(workers)])

    def __enter__(self) -> str:
        for _ in range(200):
            if self.process.poll() is not None:
                raise RuntimeError("the server did not start")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.1).close()
                return f"http://127.0.0.1:{self.port}/"
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the server did not answer")

    def __exit__(self, *exc: object) -> None:
        self.process.terminate()
        self.process.wait()


async def load(url: str, bodies: list[bytes], seconds: float) -> tuple[float, list[float]]:
    import aiohttp

    latencies: list[float] = []
    stop = time.perf_counter() + seconds
    connector = aiohttp.TCPConnector(limit=CONNECTIONS)
    async with aiohttp.ClientSession(connector=connector) as session:
        async def worker(i: int) -> None:
            body = bodies[i % len(bodies)]
            while time.perf_counter() < stop:
                start = time.perf_counter()
                async with session.post(url, data=body, headers={"Content-Type": "application/json"}) as r:
                    answer = await r.read()
                latencies.append(time.perf_counter() - start)
                if b'"error"' in answer:
                    raise RuntimeError(answer[:200])
        begin = time.perf_counter()
        await asyncio.gather(*(worker(i) for i in range(CONNECTIONS)))
        elapsed = time.perf_counter() - begin
    return len(latencies) / elapsed, sorted(latencies)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every request; the best of each is shown")
    parser.add_argument("--stacks", action="store_true", help="compare aiohttp with Starlette on uvicorn first")
    parser.add_argument("--server", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--starlette", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.server:
        run_server(args.server, args.workers)
        return
    if args.starlette:
        run_starlette(args.starlette, args.workers)
        return
    if args.stacks:
        trivial = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "web3_clientVersion", "params": []}).encode()
        for flag, name in [("--server", "aiohttp"), ("--starlette", "Starlette on uvicorn")]:
            try:
                with started(flag, args.workers) as url:
                    rate, latencies = asyncio.run(load(url, [trivial], args.seconds))
                print(f"trivial method on {name:<22}{rate:>10.0f} requests/s, p50 "
                      f"{latencies[len(latencies) // 2] * 1e3:.2f} ms")
            except RuntimeError as e:
                print(f"{name}: not measured ({e})")
    with started("--server", args.workers) as url:
        call = token_call()
        one = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_call", "params": [call, "latest"]}).encode()
        trivial = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "web3_clientVersion", "params": []}).encode()
        batch = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "eth_call", "params": [call, "latest"]}
                            for i in range(100)]).encode()
        proof = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_getProof",
                            "params": [call["to"], ["0x%064x" % 0, "0x%064x" % 1], "latest"]}).encode()
        prestate = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "debug_traceCall",
                               "params": [call, "latest", {"tracer": "prestateTracer"}]}).encode()
        cases = [("eth_call, token transfer", one, 1), ("web3_clientVersion (does nothing)", trivial, 1),
                 ("eth_getProof, account + 2 slots", proof, 1), ("prestateTracer, token transfer", prestate, 1),
                 ("batches of 100 eth_calls", batch, 100)]
        # Rounds in turn, the best of each kept: the machine is shared.
        best: dict[str, tuple[str, float, float, float]] = {}
        for _ in range(args.rounds):
            for name, body, per in cases:
                rate, latencies = asyncio.run(load(url, [body], args.seconds))
                p50, p99 = latencies[len(latencies) // 2], latencies[int(len(latencies) * 0.99)]
                if name not in best or rate * per > best[name][1]:
                    best[name] = (name, rate * per, p50, p99)
        rows = [best[name] for name, _, _ in cases]
        print(f"{'request':<36}{'calls/s':>10}{'p50 ms':>9}{'p99 ms':>9}   ({CONNECTIONS} connections, "
              f"{args.workers} engine threads)")
        for name, rate, p50, p99 in rows:
            print(f"{name:<36}{rate:>10.0f}{p50 * 1e3:>9.2f}{p99 * 1e3:>9.2f}")
        for row in (rows[0], rows[2], rows[3]):
            print(f"{row[0]} / trivial method: {row[1] / rows[1][1]:.2f}")


if __name__ == "__main__":
    main()
