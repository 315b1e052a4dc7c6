"""The type stubs against the module: every signature the stub declares has
the runtime's parameter names, kinds and defaults (pybind11 states them only
in docstrings, which stubtest cannot read), and mypy --strict takes correct
use and refuses wrong use."""
import ast
import pathlib
import re
import textwrap

import pytest
from mypy import api

import _quorvelevm as q

STUB = pathlib.Path(__file__).resolve().parents[2] / "python" / "_quorvelevm.pyi"


def parameters(args: ast.arguments) -> list[tuple[str, str, str | None]]:
    """(name, kind, default) per parameter; the default as source text, None when there is none."""
    positional = [(a, "positional-only") for a in args.posonlyargs] + [(a, "positional") for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, kind, None if d is None else ast.unparse(d)) for (a, kind), d in zip(positional, defaults)]
    out += [(a.arg, "keyword-only", None if d is None else ast.unparse(d))
            for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def stub_signatures() -> dict[tuple[str, str], list[list[tuple[str, str, str | None]]]]:
    """{(class, method): [parameters of each overload]} as the stub declares them."""
    found: dict[tuple[str, str], list] = {}
    for cls in ast.parse(STUB.read_text()).body:
        if isinstance(cls, ast.ClassDef):
            for f in cls.body:
                if isinstance(f, ast.FunctionDef) and not any(
                        isinstance(d, ast.Name) and d.id == "property" for d in f.decorator_list):
                    found.setdefault((cls.name, f.name), []).append(parameters(f.args))
    return found


def runtime_signatures(cls: type, name: str) -> list[list[tuple[str, str, str | None]]]:
    """The overloads pybind11 lists in the method's docstring, in order."""
    member = vars(cls).get(name) or getattr(cls, name)
    if isinstance(member, staticmethod):
        member = member.__func__
    out = []
    for line in (member.__doc__ or "").splitlines():
        m = re.match(rf"^(?:\d+\. )?{name}\((.*)\)(?: -> .*)?$", line)
        if m and m.group(1) != "*args, **kwargs":  # the heading of an overloaded function
            out.append(parameters(ast.parse(f"def f({m.group(1)}): pass").body[0].args))
    return out


def same(declared, actual) -> bool:
    """Names, kinds and defaults equal; a stub's `...` stands for a default it does not spell out."""
    if len(declared) != len(actual):
        return False
    return all((dn, dk) == (an, ak) and (ad is not None if dd == "..." else dd == ad)
               for (dn, dk, dd), (an, ak, ad) in zip(declared, actual))


STUBBED = stub_signatures()


@pytest.mark.parametrize("cls, name", sorted(STUBBED), ids=[f"{c}.{n}" for c, n in sorted(STUBBED)])
def test_stub_signature_matches_the_runtime(cls, name):
    if (cls, name) in (("Address", "__eq__"), ("Address", "__ne__")):
        pytest.skip("typed `other: object`, as every __eq__ must be for type checkers")
    runtime = runtime_signatures(getattr(q, cls), name)
    assert runtime, f"{cls}.{name} has no signature at runtime"
    stub = STUBBED[(cls, name)]
    if len(stub) != len(runtime):
        pytest.fail(f"{cls}.{name}: {len(stub)} overloads in the stub, {len(runtime)} at runtime")
    for declared, actual in zip(stub, runtime):
        assert same(declared, actual), f"{cls}.{name}: stub {declared}, runtime {actual}"


def test_every_public_method_of_the_module_is_in_the_stub():
    missing = []
    for cname, cls in vars(q).items():
        if not isinstance(cls, type):
            continue
        for name, member in vars(cls).items():
            if name.startswith("_") and name != "__init__":
                continue
            if callable(member) or isinstance(member, staticmethod):
                if runtime_signatures(cls, name) and not any(
                        (base.__name__, name) in STUBBED for base in cls.__mro__):
                    missing.append(f"{cname}.{name}")
    assert missing == []


def mypy_errors(code: str, tmp_path) -> list[str]:
    path = tmp_path / "use.py"
    path.write_text(textwrap.dedent(code))
    out, _, _ = api.run(["--strict", "--no-incremental", "--cache-dir", str(tmp_path / ".cache"), str(path)])
    return [line for line in out.splitlines() if ": error:" in line]


def test_mypy_takes_correct_use_and_refuses_wrong_use(tmp_path):
    correct = """
        from collections.abc import Buffer, Iterable
        import quorvelevm as q

        class Dicts(q.StateProvider):
            def __init__(self) -> None:
                q.StateProvider.__init__(self)
                self.code: dict[q.Address, bytes] = {}

            def get_account_info(self, address: q.Address, block_number: int = 0) -> q.AccountInfo:
                return q.AccountInfo(address, 10**18)

            def get_contract_code(self, address: q.Address) -> bytes | None:
                return self.code.get(address)

            def get_storage_slots(self, address: q.Address, slot_keys: list[int], block_number: int = 0) -> list[int]:
                return [0 for _ in slot_keys]

            def save_contract_code(self, address: q.Address, code: bytes) -> bool:
                self.code[address] = code
                return True

            def update_storage_slots(self, address: q.Address, entries: dict[int, int]) -> bool:
                return True

        chain = q.MockChain()
        chain.set_balance("0x" + "11" * 20, 10**18)
        chain.set_balance(bytes(20), 1.5)
        chain.set_storage(None, "0x10", 7)
        code: bytes = chain.get_code(q.Address(bytes(20)))
        result = chain.simulate("0x" + "11" * 20, None, b"", 5, q.BlockInfo(number=1), gas=100_000)
        tx = q.Transaction.call("0x" + "11" * 20, bytearray(20), memoryview(b"\\x01"), value=2**200)
        many: list[q.SimulationResult] = q.EVM(Dicts()).simulate_many([tx], q.BlockInfo(), threads=2)
        print(result.success, code, many, q.format_trace(result))
        """
    assert mypy_errors(correct, tmp_path) == []
    wrong = """
        import quorvelevm as q
        chain = q.MockChain()
        chain.set_balance(12345, 1)
        chain.simulate("0x" + "11" * 20, None, gas="lots")
        q.U256(b"\\x01")
        q.Transaction.call(None, None, value=q.U256(1))
        """
    errors = mypy_errors(wrong, tmp_path)
    assert [int(line.split(":")[1]) for line in errors] == [4, 5, 6, 7], errors
