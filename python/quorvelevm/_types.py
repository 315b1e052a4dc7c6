"""Types the package's modules share."""
from typing import Literal

# The rule sets EVM takes by name (None is the engine's own).
Rules = Literal[
    "frontier", "homestead", "tangerine_whistle", "spurious_dragon", "byzantium",
    "constantinople", "petersburg", "istanbul", "berlin", "london", "paris", "shanghai", "cancun", "prague", "osaka"]
