"""A token transfer and a pool swap on an in-memory chain: simulated, then
executed, with the call tree, the decoded logs, the state changes and a
decoded custom error."""
import json
import pathlib

import quorvelevm as q

DATA = json.loads((pathlib.Path(__file__).parent / "data" / "token_pool.json").read_text())
LABELS = DATA["labels"]
ADDRESS = {label: address for address, label in LABELS.items()}
EVENTS = {}
for contract in DATA["contracts"].values():
    for signature, topic in contract["events"].items():
        name, args = signature[:-1].split("(")
        inputs = next(e["inputs"] for e in contract["abi"] if e.get("type") == "event" and e["name"] == name)
        EVENTS[int(topic, 16)] = (name, inputs)


ERRORS = {}  # selector -> (name, argument types)
for contract in DATA["contracts"].values():
    for signature, selector in contract["errors"].items():
        name, args = signature[:-1].split("(")
        ERRORS[bytes.fromhex(selector[2:])] = (name, [a for a in args.split(",") if a])


def label(address):
    text = q.Address(address).to_hex().lower()
    return LABELS.get(text, text)


def word(value):
    return value.to_bytes(32, "big") if isinstance(value, int) else bytes(12) + q.Address(value).to_bytes()


def calldata(contract, signature, *args):
    selector = bytes.fromhex(DATA["contracts"][contract]["selectors"][signature][2:])
    return selector + b"".join(word(a) for a in args)


def decode_log(log):
    name, inputs = EVENTS[log.topics[0]]
    indexed = iter(log.topics[1:])
    data = [int.from_bytes(log.data[i:i + 32], "big") for i in range(0, len(log.data), 32)]
    values = iter(data)
    parts = []
    for field in inputs:
        value = next(indexed) if field["indexed"] else next(values)
        if field["type"] == "address":
            value = label("0x%040x" % value)
        parts.append(f"{field['name']}={value}")
    return f"{label(log.src)}.{name}({', '.join(parts)})"


def decode_error(result):
    """A custom error from the contracts' ABIs by name and arguments, else the engine's revert reason."""
    data = result.return_data
    if result.success or data[:4] not in ERRORS:
        return result.revert_reason
    name, types = ERRORS[data[:4]]
    words = [int.from_bytes(data[4 + 32 * i:36 + 32 * i], "big") for i in range(len(types))]
    args = [label("0x%040x" % w) if t == "address" else str(w) for t, w in zip(types, words)]
    return f"{name}({', '.join(args)})"


def token_balance(chain, token, holder):
    result = chain.simulate(ADDRESS[token], holder, calldata("Token", "balanceOf(address)", holder))
    return int.from_bytes(result.return_data, "big")


def run(chain, title, transaction, block):
    print(f"\n{title}")
    simulated = q.EVM(chain).simulate(transaction, block)
    print("  call tree (simulate):")
    for line in q.format_trace(simulated).splitlines():
        print("    " + line)
    print("  logs:")
    for log in simulated.logs:
        print(f"    {decode_log(log)}")
    print("  storage changes:")
    for address, slots in simulated.storage_changes.items():
        for slot, (before, after) in slots.items():
            print(f"    {label(address)} slot {slot:#x}: {before} -> {after}")
    executed = q.EVM(chain).execute(transaction, block)
    print(f"  execute -> success={executed.success}, gas used {executed.gas_used}"
          f" (simulate reported {simulated.gas_used})")


def main():
    chain = q.MockChain()
    for address, account in DATA["pre"].items():
        chain.set_balance(address, int(account["balance"]))
        chain.set_code(address, bytes.fromhex(account["code"][2:]))
        for slot, value in account["storage"].items():
            chain.set_storage(address, slot, value)
    block_spec = DATA["block"]
    block = q.BlockInfo(number=block_spec["number"], timestamp=block_spec["timestamp"],
                        base_fee=block_spec["baseFee"], coinbase=block_spec["coinbase"])
    alice, bob = ADDRESS["alice"], ADDRESS["bob"]

    print(f"quorvelevm {q.__version__}")
    print(f"alice holds {token_balance(chain, 'tokenA', alice)} tokenA and {token_balance(chain, 'tokenB', alice)}"
          f" tokenB (base units)")

    transfer = q.Transaction.call(alice, ADDRESS["tokenA"],
                                  calldata("Token", "transfer(address,uint256)", bob, 250 * 10**18),
                                  gas_limit=100000)
    run(chain, "alice transfers 250 tokenA to bob", transfer, block)
    print(f"  bob now holds {token_balance(chain, 'tokenA', bob)} tokenA")

    swap = DATA["swap"]
    swap_tx = q.Transaction.call(swap["from"], swap["to"], bytes.fromhex(swap["data"][2:]),
                                 gas_limit=swap["gasLimit"])
    run(chain, "alice swaps 100 tokenA for tokenB through the pool", swap_tx, block)
    print(f"  alice now holds {token_balance(chain, 'tokenA', alice)} tokenA and"
          f" {token_balance(chain, 'tokenB', alice)} tokenB")

    again = q.EVM(chain).simulate(swap_tx, block)
    print(f"\nthe same swap again fails: {decode_error(again)}")
    for line in q.format_trace(again).splitlines():
        print("    " + line)


if __name__ == "__main__":
    main()
