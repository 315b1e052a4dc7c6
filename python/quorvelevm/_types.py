"""Types the package's modules share."""
from typing import Literal

# The rule sets EVM takes by name (None is the engine's own).
Rules = Literal["shanghai", "cancun", "prague", "osaka"]
