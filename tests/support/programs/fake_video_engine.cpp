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
//   write-output [text]   writes the text (default "fake mp4") to the path after --output
//   copy-output <path>    copies that file (a real MP4 made by the test) to the path after --output
//   oom-first-run         on the first run of the log folder, reports running out of memory
//                         and exits with status 1
//   ignore-term           ignores SIGTERM from here on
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
                << (rest.empty() ? "fake mp4" : rest);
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
        } else if (command == "exit") {
            return std::stoi(rest);
        }
    }
    return 0;
}
