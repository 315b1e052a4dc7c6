"""KZG point evaluation (EIP-4844, the precompile at 0x0a) for the engine,
by the field's standard implementation, the ``ckzg`` package (the ``kzg``
extra), with Ethereum's mainnet trusted setup. The engine calls ``verify``
through the interpreter; the setup is loaded once, on first use.

The setup file is looked for at ``$QUORVELEVM_KZG_SETUP``, then at
``<prefix>/share/quorvelevm/trusted_setup.txt`` (where the test command's
setup puts the file that the ckzg source distribution ships)."""
from __future__ import annotations

import os
import sys
import threading
from typing import Any

_lock = threading.Lock()
_settings: Any = None


def setup_path() -> str:
    return os.environ.get("QUORVELEVM_KZG_SETUP") or os.path.join(sys.prefix, "share", "quorvelevm",
                                                                  "trusted_setup.txt")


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
