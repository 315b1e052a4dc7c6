"""Signing an EIP-1559 transaction: our sign_and_encode beside eth-account's
sign_transaction and coincurve's sign_recoverable of the same digest."""
import timeit

import coincurve
from eth_account import Account
from Crypto.Hash import keccak

import _quorvelevm as q

KEY = bytes.fromhex("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318")
TO = "0x" + "5a" * 20


def per_second(fn, number):
    return number / min(timeit.repeat(fn, number=number, repeat=5))


def main():
    builder = q.TransactionBuilder(TO, nonce=1, gas_limit=21000, value=10**18, max_fee_per_gas=3 * 10**10,
                                   max_priority_fee_per_gas=10**9)
    ours = per_second(lambda: builder.sign_and_encode(KEY), 300)
    tx = {"type": 2, "chainId": 1, "nonce": 1, "gas": 21000, "to": bytes.fromhex(TO[2:]), "value": 10**18,
          "data": b"", "maxFeePerGas": 3 * 10**10, "maxPriorityFeePerGas": 10**9, "accessList": []}
    eth = per_second(lambda: Account.sign_transaction(tx, KEY), 100)
    raw = builder.sign_raw(KEY)
    digest = keccak.new(digest_bits=256, data=b"\x02" + raw[1:80]).digest()
    private = coincurve.PrivateKey(KEY)
    cc = per_second(lambda: private.sign_recoverable(digest, hasher=None), 2000)
    print(f"{'signing':<40}{'per second':>12}{'time vs ours':>14}")
    print(f"{'ours: TransactionBuilder.sign_and_encode':<40}{ours:>12.0f}{1.0:>13.2f}x")
    print(f"{'eth-account: sign_transaction':<40}{eth:>12.0f}{ours / eth:>13.2f}x")
    print(f"{'coincurve: sign_recoverable (digest)':<40}{cc:>12.0f}{ours / cc:>13.2f}x")
    print(f"ours takes {cc / ours:.2f} times coincurve's time per signature")


if __name__ == "__main__":
    main()
