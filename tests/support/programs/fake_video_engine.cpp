// A stand-in for the video engine programs (the LTX program, MLX-Gen's command and the
// Python runners), for tests. It first records how it was called into the next free
// FAKE_LOG_DIR/<n>.json (1, 2, …): {"argv": [...], "cwd": "...", "env": {...}, "pid": n,
// "run": n}, written whole so that a test that sees the file can read it. Then it plays
// the scenario file named by FAKE_SCENARIO_<n> for run n when that is set, else by
// FAKE_SCENARIO, one command a line:
//
//   print <text>          writes the text and a newline to standard output
//   printerr <text>       the same to standard error
//   printraw <hex>        writes these bytes to standard output, as one write
//   repeat <n> <text>     writes the text n times, without newlines, as one write
//   sleep <seconds>       pauses (fractions allowed)
//   write-output [text]   writes the text to the path after --output; without a text, a
//                         real MP4 of two 16 x 16 frames at 24 fps
//   write-empty-output    creates the file after --output with nothing in it
//   copy-output <path>    copies that file (a real MP4 made by the test) to the path after --output
//   oom-first-run         on the first run of the log folder, reports running out of memory
//                         and exits with status 1
//   ignore-term           ignores SIGTERM from here on
//   signal <n>            ends itself with that signal
//   exit <code>           ends with that status
//
// Without a scenario, or at its end, it exits with status 0.

#include "StandInSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;
using namespace standin;

std::string currentFolder()
{
    std::vector<char> buffer(4096);
    return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

// Claims the next free number in the log folder and writes the record there through a
// temporary file and a rename. Returns the run's number (0 without a log folder).
int record(int argc, char **argv)
{
    const char *folder = std::getenv("FAKE_LOG_DIR");
    if (!folder || !*folder)
        return 0;
    int run = 1;
    std::string path;
    for (;; ++run) {
        path = std::string(folder) + "/" + std::to_string(run) + ".claim";
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        if (errno != EEXIST)
            return 0;
    }
    json entry = json::object();
    entry["argv"] = json::array();
    for (int i = 0; i < argc; ++i)
        entry["argv"].push_back(argv[i]);
    entry["cwd"] = currentFolder();
    entry["pid"] = int(::getpid());
    entry["run"] = run;
    entry["env"] = environmentObject();
    const std::string finalPath = std::string(folder) + "/" + std::to_string(run) + ".json";
    const std::string temporary = finalPath + ".tmp";
    std::ofstream(temporary) << entry.dump();
    std::rename(temporary.c_str(), finalPath.c_str());
    return run;
}

// A real MP4 (mpeg4 video, two 16 x 16 frames at 24 fps), as an engine would write.
const char *const tinyVideoHex =
    "0000001c6674797069736f6d0000020069736f6d69736f326d70343100000008667265650000002d6d646174000001b3"
    "001007000001b61060560866c2f30d85e61b0bcc3617fb000001b650f022b084e70000034d6d6f6f760000006c6d7668"
    "64000000000000000000000000000003e800000054000100000100000000000000000000000001000000000000000000"
    "000000000000010000000000000000000000000000400000000000000000000000000000000000000000000000000000"
    "0000000002000002777472616b0000005c746b6864000000030000000000000000000000010000000000000054000000"
    "000000000000000000000000000001000000000000000000000000000000010000000000000000000000000000400000"
    "00001000000010000000000024656474730000001c656c73740000000000000001000000540000000000010000000001"
    "ef6d646961000000206d646864000000000000000000000000000030000000040055c400000000002d68646c72000000"
    "000000000076696465000000000000000000000000566964656f48616e646c6572000000019a6d696e6600000014766d"
    "68640000000100000000000000000000002464696e660000001c6472656600000000000000010000000c75726c200000"
    "00010000015a7374626c000000da737473640000000000000001000000ca6d7034760000000000000001000000000000"
    "000000000000000000000010001000480000004800000000000000010000000000000000000000000000000000000000"
    "0000000000000000000000000018ffff000000606573647300000000038080804f000100048080804120110000000003"
    "0d4000000de0058080802f000001b001000001b58913000001000000012000c48d8800c50084021463000001b24c6176"
    "6335392e33372e31303006808080010200000014627472740000000000030d4000000de0000000187374747300000000"
    "00000001000000020000020000000014737473730000000000000001000000010000001c737473630000000000000001"
    "0000000100000002000000010000001c7374737a0000000000000000000000020000001b0000000a000000147374636f"
    "00000000000000010000002c00000062756474610000005a6d657461000000000000002168646c720000000000000000"
    "6d6469726170706c0000000000000000000000002d696c737400000025a9746f6f0000001d6461746100000001000000"
    "004c61766635392e32372e313030";

std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    const int run = record(argc, argv);
    const char *scenarioPath = std::getenv(("FAKE_SCENARIO_" + std::to_string(run)).c_str());
    if (!scenarioPath || !*scenarioPath)
        scenarioPath = std::getenv("FAKE_SCENARIO");
    if (!scenarioPath || !*scenarioPath)
        return 0;
    std::ifstream scenario(scenarioPath);
    std::string line;
    while (std::getline(scenario, line)) {
        const size_t space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "print") {
            writeAll(STDOUT_FILENO, rest + "\n");
        } else if (command == "printerr") {
            writeAll(STDERR_FILENO, rest + "\n");
        } else if (command == "printraw") {
            writeAll(STDOUT_FILENO, fromHex(rest));
        } else if (command == "repeat") {
            std::istringstream words(rest);
            int count = 0;
            words >> count;
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text[0] == ' ')
                text.erase(0, 1);
            std::string all;
            for (int i = 0; i < count; ++i)
                all += text;
            writeAll(STDOUT_FILENO, all);
        } else if (command == "sleep") {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(rest)));
        } else if (command == "write-output") {
            std::ofstream(valueAfter(std::vector<std::string>(argv + 1, argv + argc), "--output"),
                          std::ios::binary)
                << (rest.empty() ? fromHex(tinyVideoHex) : rest);
        } else if (command == "write-empty-output") {
            std::ofstream(valueAfter(std::vector<std::string>(argv + 1, argv + argc), "--output"),
                          std::ios::binary);
        } else if (command == "copy-output") {
            std::ifstream source(rest, std::ios::binary);
            std::ofstream(valueAfter(std::vector<std::string>(argv + 1, argv + argc), "--output"),
                          std::ios::binary)
                << source.rdbuf();
        } else if (command == "oom-first-run") {
            if (run <= 1) {
                writeAll(STDOUT_FILENO, "RuntimeError: MPS backend out of memory (MPS allocated: 30 GB)\n");
                return 1;
            }
        } else if (command == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (command == "signal") {
            const int number = std::stoi(rest);
            std::signal(number, SIG_DFL);
            ::raise(number);
        } else if (command == "exit") {
            return std::stoi(rest);
        }
    }
    return 0;
}
