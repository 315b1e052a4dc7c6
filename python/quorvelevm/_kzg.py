"""KZG point evaluation (EIP-4844, the precompile at 0x0a) for the engine,
by the field's standard implementation, the ``ckzg`` package (the ``kzg``
extra), with Ethereum's mainnet trusted setup. The engine calls ``verify``
through the interpreter; the setup is loaded once, on first use.

The setup is the file this package ships beside this module (Ethereum's
KZG ceremony output, as the ckzg source distribution carries it), unless
``$QUORVELEVM_KZG_SETUP`` names another."""
from __future__ import annotations

import os
import threading
from typing import Any

_lock = threading.Lock()
_settings: Any = None


def setup_path() -> str:
    return os.environ.get("QUORVELEVM_KZG_SETUP") or os.path.join(os.path.dirname(__file__), "trusted_setup.txt")


def verify(commitment: bytes, z: bytes, y: bytes, proof: bytes) -> str | None:
    """None when the proof holds, else the reason the call fails."""
    global _settings
    try:
        import ckzg  # type: ignore[import-not-found]
    except ImportError:
        return "KZG point evaluation needs the ckzg package: pip install 'quorvelevm[kzg]'"
    with _lock:
        if _settings is None:
            path = setup_path()
            if not os.path.exists(path):
                return f"KZG point evaluation needs Ethereum's trusted setup at {path} (or $QUORVELEVM_KZG_SETUP)"
            _settings = ckzg.load_trusted_setup(path, 0)
    try:
        ok = ckzg.verify_kzg_proof(commitment, z, y, proof, _settings)
    except Exception as e:  # out-of-range field elements, points not on the curve
        return f"Invalid KZG input: {e}"
    return None if ok else "KZG proof does not verify"
