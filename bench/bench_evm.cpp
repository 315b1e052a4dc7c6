// Engine benchmark: the Compute contract at large sizes, an arithmetic loop,
// and the public benchmark programs of ../shared/bench (read from there when
// present, never copied), run directly on the engine. Reports time,
// instructions per second and gas per second; the last column is a check.
// "--only NAME" runs one program and prints "NAME seconds".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "evm/evm.h"
#include "evm/mock_chain.h"

namespace {

// Returns an empty string when the file cannot be opened, which callers treat as absent. An
// existing empty file looks the same.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Hex text with the "(NxHEX)" repetition notation; whitespace ignored.
std::vector<unsigned char> hexx(const std::string& text) {
    // Digits are collected into flat first, with repetitions expanded, and only then paired into
    // bytes. For example "(3x5b)00" becomes "5b5b5b00". Callers strip a "0x" prefix first, since
    // its 0 would be kept as a digit.
    std::string flat;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '(') {
            // The count is the text between '(' and the first 'x' after it, and the unit runs up
            // to the ')'. Setting i to the ')' lets the loop's ++i resume just past the group.
            size_t x = text.find('x', i), close = text.find(')', i);
            long count = std::stol(text.substr(i + 1, x - i - 1));
            std::string unit = text.substr(x + 1, close - x - 1);
            for (long k = 0; k < count; ++k) flat += unit;
            i = close;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            flat.push_back(c);
        }
    }
    // An odd trailing digit is dropped by the division.
    std::vector<unsigned char> out(flat.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(std::stoi(flat.substr(2 * i, 2), nullptr, 16));
    return out;
}

const LongKey<160> kSender("1000000000000000000000000000000000000001");
const LongKey<160> kTarget("2000000000000000000000000000000000000002");

// The time, gas, success flag and output come from the timed run. The instruction count comes from
// a second, untimed run of the same transaction.
struct Outcome {
    double seconds;
    uint64_t instructions;
    uint64_t gas;
    bool success;
    Bytes output;
};

Outcome runOnce(const std::vector<unsigned char>& code, const std::vector<unsigned char>& calldata) {
    // A new chain holding only the target's code is built on every call, so each run of measure
    // starts from the same state.
    MockChain chain;
    chain.setCode(kTarget, Bytes(code.data(), code.size()));
    EthereumTransaction::Fields f;
    f.sender = kSender;
    f.recipient = kTarget;
    f.gas_limit = 0xFFFFFFFFu - 2949120u;
    EthereumTransaction tx(f, calldata.data(), calldata.size());
    block_info_t block;
    block.number = 1;
    EVM evm(&chain);
    auto t0 = std::chrono::steady_clock::now();
    RunOutcome o = evm.simulate(tx, block, nullptr);
    auto t1 = std::chrono::steady_clock::now();
    // The instruction count comes from a run of the counting loop, untimed.
    qevm::countInstructions = true;
    const uint64_t before = qevm::executedInstructions;
    evm.simulate(tx, block, nullptr);
    const uint64_t executed = qevm::executedInstructions - before;
    qevm::countInstructions = false;
    return {std::chrono::duration<double>(t1 - t0).count(), executed, o.gasUsed, o.ok(), o.returnData};
}

// Best of several runs (at least three, and at least 0.3 s in all).
Outcome measure(const std::vector<unsigned char>& code, const std::vector<unsigned char>& calldata) {
    Outcome best = runOnce(code, calldata);
    double total = best.seconds;
    // Runs at least three times, then keeps going while the total time is under 0.3 s, up to 200
    // runs. At 0.05 s a run this is six runs. The whole Outcome of the fastest run is kept.
    for (int i = 1; i < 3 || (total < 0.3 && i < 200); ++i) {
        Outcome o = runOnce(code, calldata);
        total += o.seconds;
        if (o.seconds < best.seconds) best = o;
    }
    return best;
}

void report(const std::string& name, const Outcome& o, const std::string& check) {
    // Instructions per second and gas per second are both divided by the fastest run's seconds.
    std::printf("%-40s %10.3f ms %10.1f M instr/s %10.1f M gas/s  %s\n", name.c_str(), o.seconds * 1e3,
                o.instructions / o.seconds / 1e6, o.gas / o.seconds / 1e6, check.c_str());
}

// The selector hex, with its two-character "0x" removed, is followed by one 32-byte big-endian
// word per argument. Only the low 8 bytes are filled, so an argument of 5 sets word[31] to 5.
std::vector<unsigned char> abiCall(const std::string& selector, std::initializer_list<uint64_t> args) {
    std::vector<unsigned char> data = hexx(selector.substr(2));
    for (uint64_t a : args) {
        unsigned char word[32] = {};
        for (int i = 0; i < 8; ++i) word[31 - i] = uint8_t(a >> (8 * i));
        data.insert(data.end(), word, word + 32);
    }
    return data;
}

// Always writes lowercase digits, so program outputs and expected values compare as equal strings.
std::string hexOf(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        s.push_back(d[b.data()[i] >> 4]);
        s.push_back(d[b.data()[i] & 15]);
    }
    return s;
}

struct Program {
    std::string name;
    std::vector<unsigned char> code, calldata;
    std::string expected;  // hex, empty when none is given
};

// Each file name needs a .bin-runtime file, and names whose file is missing or empty are skipped.
// The .inputs file holds groups of three lines: a name, the calldata and the expected output.
// Blank lines before a group are skipped.
std::vector<Program> sharedPrograms() {
    std::vector<Program> out;
    const std::string root = QEVM_SHARED_BENCH;
    const char* files[] = {"main/blake2b_huff", "main/blake2b_shifts", "main/sha1_divs", "main/sha1_shifts",
                           "main/weierstrudel", "main/snailtracer", "main/structarray_alloc", "main/swap_math",
                           "micro/JUMPDEST_n0", "micro/jump_around", "micro/jumpdests_0xffff",
                           "micro/loop_with_many_jumpdests", "micro/memory_grow_mload", "micro/memory_grow_mstore",
                           "micro/signextend"};
    for (const char* f : files) {
        std::string code = readFile(root + "/" + f + ".bin-runtime");
        if (code.empty()) continue;
        std::istringstream inputs(readFile(root + "/" + f + ".inputs"));
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(inputs, line)) lines.push_back(line);
        size_t i = 0;
        while (i < lines.size() && lines[i].empty()) ++i;
        // The first condition reduces to i + 1 <= lines.size(), so a group cut short at the end is
        // still taken, and its missing calldata or expected line is treated as empty.
        for (; i + 2 < lines.size() + 1 && i < lines.size(); i += 3) {
            while (i < lines.size() && lines[i].empty()) ++i;
            if (i >= lines.size()) break;
            Program p;
            p.name = std::string(f) + "/" + lines[i];
            p.code = hexx(code);
            p.calldata = hexx(i + 1 < lines.size() ? lines[i + 1] : "");
            p.expected = i + 2 < lines.size() ? lines[i + 2] : "";
            std::vector<unsigned char> e = hexx(p.expected);
            p.expected = hexOf(Bytes(e.data(), e.size()));
            out.push_back(p);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 2 && std::strcmp(argv[1], "--only") == 0 ? argv[2] : "";
    std::vector<Program> programs;

    // A tight arithmetic loop: i = 0; do { i += 1 } while (i < 10^7).
    {
        Program p;
        p.name = "loop/add-lt-jumpi 10M";
        // Adjacent string literals join into one string before hexx sees them, so the split after
        // "6298968" leaves the bytes unchanged.
        p.code = hexx("6000" "5b" "600101" "80" "6298968" "0" "11" "6002" "57" "00");
        programs.push_back(p);
    }
    {
        const auto contracts = nlohmann::json::parse(readFile(QEVM_TEST_DATA "/contracts.json"));
        const auto& compute = contracts["contracts"]["Compute"];
        const std::string code = compute["runtimeBytecode"];
        // Returns the selector text as stored, which abiCall expects to begin with two characters
        // it strips.
        auto sel = [&](const char* sig) { return compute["selectors"][sig].get<std::string>(); };
        struct {
            const char* name;
            std::vector<unsigned char> data;
        } calls[] = {
            {"compute/keccakChain 200000", abiCall(sel("keccakChain(bytes32,uint256)"), {7, 200000})},
            {"compute/arith 20000", abiCall(sel("arith(uint256,uint256)"), {20000, 12345})},
            {"compute/sortRandom 20000", abiCall(sel("sortRandom(uint256,uint256)"), {20000, 1})},
            {"compute/storageLoop 5000", abiCall(sel("storageLoop(uint256)"), {5000})},
            {"compute/fibonacci 200000", abiCall(sel("fibonacci(uint256)"), {200000})},
        };
        // These calls give no expected output, so a successful run reports just "ok".
        for (auto& c : calls) programs.push_back({c.name, hexx(code.substr(2)), c.data, ""});
    }
    for (auto& p : sharedPrograms()) programs.push_back(p);

    int failures = 0;
    for (const Program& p : programs) {
        if (!only.empty() && p.name.find(only) == std::string::npos) continue;
        Outcome o;
        try {
            o = measure(p.code, p.calldata);
        } catch (const std::invalid_argument& e) {  // a transaction the engine's own rules refuse
            std::printf("%-40s skipped: %s\n", p.name.c_str(), e.what());
            continue;
        }
        // A failed run is reported as FAILED before any output is looked at. Without an expected
        // value a success is "ok"; otherwise the lowercase hex of the output is compared.
        std::string check = !o.success ? "FAILED" : p.expected.empty() ? "ok" : hexOf(o.output) == p.expected ? "output ok" : "WRONG OUTPUT";
        if (check == "FAILED" || check == "WRONG OUTPUT") ++failures;
        if (!only.empty()) {
            std::printf("%s %.6f %s\n", p.name.c_str(), o.seconds, check.c_str());
            continue;
        }
        report(p.name, o, check);
    }
    // The exit status is 1 when any program FAILED or gave the WRONG OUTPUT.
    return failures ? 1 : 0;
}
