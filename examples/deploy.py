"""Contract creation: deploy the example token with MockChain.deploy, then a
factory that makes copies of a small contract with CREATE2."""
import json
import pathlib

import quorvelevm as q

DATA = json.loads((pathlib.Path(__file__).parent / "data" / "token_pool.json").read_text())
RUNTIME = bytes.fromhex(DATA["pre"][next(a for a, label in DATA["labels"].items() if label == "tokenA")]["code"][2:])


def init_code(runtime):
    """Init code without a constructor: copies the runtime code that follows it and returns it."""
    return bytes.fromhex(f"61{len(runtime):04x}80610{13:03x}600039" "6000f3") + runtime


def main():
    chain = q.MockChain()
    deployer = "0x" + "d0" * 20
    chain.set_balance(deployer, 10**18)

    result = chain.deploy(deployer, init_code(RUNTIME))
    print(f"token deployed at {result.created_address} (gas {result.gas_used}),"
          f" {len(chain.get_code(result.created_address))} bytes of code")

    # A factory: CREATE2 of a contract that returns 42, with the salt from calldata.
    child = init_code(bytes.fromhex("602a60005260206000f3"))
    factory_code = bytes.fromhex(
        "7f" + child.ljust(32, b"\0").hex() + "600052"   # init code into memory
        + "600035" + f"60{len(child):02x}" + "6000" + "6000" + "f5"  # CREATE2(0, 0, len, salt)
        + "600052" "60206000f3")                      # return the new address
    factory = "0x" + "fa" * 20
    chain.set_code(factory, factory_code)
    evm = q.EVM(chain, contract_creation=True)
    for salt in (1, 2):
        tx = q.Transaction.call(deployer, factory, salt.to_bytes(32, "big"), gas_limit=1_000_000)
        made = evm.execute(tx, q.BlockInfo(number=1))
        print(q.format_trace(made))


if __name__ == "__main__":
    main()
