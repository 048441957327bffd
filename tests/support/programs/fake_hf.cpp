// A stand-in for the hub's command-line client hf, for tests of video weight downloads:
//
//   hf download ID --revision REV --local-dir DIR [--exclude PATTERN] --max-workers 2
//
// It appends one JSON line to the file named by FAKE_HF_LOG: {"argv": [...], "hfToken": the
// value of HF_TOKEN or null}. It makes DIR and DIR/.cache, then, in this order, from the
// environment:
//   FAKE_HF_PROGRESS=12,45      prints "Fetching: 12%|", "Fetching: 45%|", … one write each
//   FAKE_HF_SLEEP=seconds       waits (a cancel's SIGTERM ends it)
//   FAKE_HF_OUTPUT=text         prints the text
//   FAKE_HF_ECHO_TOKEN=1        prints the token it was given, bare and as a bearer credential
//   FAKE_HF_EXIT=code           ends with that status without downloading anything
// Otherwise it writes model.safetensors and config.json into DIR, and a file below DIR/.cache
// as the real client leaves one, prints 100% and exits 0.

#include "StandInSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace standin;

void record(const std::vector<std::string> &argv)
{
    const char *token = std::getenv("HF_TOKEN");
    appendRecord("FAKE_HF_LOG", json{{"argv", argv}, {"hfToken", token ? json(token) : json(nullptr)}});
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    record(arguments);
    if (arguments.empty() || arguments[0] != "download") {
        writeAll(STDERR_FILENO, "usage: hf download REPO_ID\n");
        return 2;
    }

    // Like the real client, it makes the folder and its cache before fetching anything.
    const fs::path folder = valueAfter(arguments, "--local-dir");
    fs::create_directories(folder / ".cache" / "huggingface" / "download");

    std::istringstream percents(environment("FAKE_HF_PROGRESS"));
    for (std::string percent; std::getline(percents, percent, ',');) {
        writeAll(STDERR_FILENO, "Fetching 2 files: " + percent + "%|####\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (const std::string sleep = environment("FAKE_HF_SLEEP"); !sleep.empty())
        std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(sleep)));
    if (const std::string output = environment("FAKE_HF_OUTPUT"); !output.empty())
        writeAll(STDERR_FILENO, output + "\n");
    if (!environment("FAKE_HF_ECHO_TOKEN").empty()) {
        const std::string token = environment("HF_TOKEN");
        writeAll(STDERR_FILENO, "token " + token + " sent as Authorization: bearer " + token + "\n");
    }
    if (const std::string code = environment("FAKE_HF_EXIT"); !code.empty() && code != "0")
        return std::stoi(code);

    std::ofstream(folder / ".cache" / "huggingface" / "download" / "model.safetensors.lock") << "lock";
    std::ofstream(folder / "model.safetensors", std::ios::binary) << std::string(4096, 'w');
    std::ofstream(folder / "config.json") << "{}";
    writeAll(STDERR_FILENO, "Fetching 2 files: 100%|##########\n" + folder.string() + "\n");
    return 0;
}
