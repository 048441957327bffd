// A stand-in for the package manager uv, for tests of the video engine installation. Placed
// (as a link or copy) under the name "uv"; the environments it makes link their "bin/python"
// and "bin/mlxgen" back to this program, which then plays those parts (chosen by the name
// it was called by). Every call appends one JSON line to the file named by FAKE_UV_LOG:
// {"program": "uv"|"python"|"mlxgen", "argv": [...]}.
//
//   uv venv --python 3.12 DIR           makes DIR/bin/python
//   uv pip install --python PY REQ...   prints a log; makes bin/hf (a link to the stand-in hf
//                                       named by FAKE_HF_PROGRAM) for a requirement starting
//                                       "huggingface_hub", and bin/mlxgen for one starting
//                                       "mlx-gen" unless FAKE_UV_NO_MLXGEN is set
//   python -c STATEMENT                 exits 0
//
// Scripted behaviour, from the environment:
//   FAKE_UV_FAIL_VENV=1               venv fails
//   FAKE_UV_FAIL_REQUIREMENT=prefix   pip install fails, with a long output that ends in
//                                     credentials, when a requirement starts with prefix
//   FAKE_UV_SLEEP_REQUIREMENT=prefix  pip install waits 30 s first (for cancels) when a
//                                     requirement starts with prefix
//   FAKE_PYTHON_FAIL=1                python fails with an import error

#include "StandInSupport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace standin;

void record(const std::string &program, const std::vector<std::string> &argv)
{
    appendRecord("FAKE_UV_LOG", json{{"program", program}, {"argv", argv}});
}

// Replaces whatever is at `link` with a symbolic link to `target`.
void linkTo(const fs::path &link, const fs::path &target)
{
    std::error_code ignored;
    fs::create_directories(link.parent_path(), ignored);
    fs::remove(link, ignored);
    fs::create_symlink(target, link, ignored);
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return !prefix.empty() && text.rfind(prefix, 0) == 0;
}

int venv(const std::vector<std::string> &argv, const fs::path &self)
{
    if (!environment("FAKE_UV_FAIL_VENV").empty()) {
        writeAll(STDERR_FILENO, "error: No interpreter found for Python 3.12 in managed installations\n");
        return 2;
    }
    const fs::path folder = argv.back();
    linkTo(folder / "bin" / "python", self);
    writeAll(STDOUT_FILENO,
             "Using CPython 3.12.8\nCreating virtual environment at: " + folder.string() + "\n");
    return 0;
}

int pipInstall(const std::vector<std::string> &argv, const fs::path &self)
{
    const fs::path python = valueAfter(argv, "--python");
    std::vector<std::string> requirements;
    for (size_t i = 0; i < argv.size(); ++i)
        if (argv[i] == "--python")
            requirements.assign(argv.begin() + long(i) + 2, argv.end());

    writeAll(STDOUT_FILENO, "Resolved " + std::to_string(requirements.size()) + " packages in 12ms\n");
    // Recorded only now, so that a test that waits for this call finds its first line written.
    record("uv", argv);
    for (const std::string &requirement : requirements) {
        if (startsWith(requirement, environment("FAKE_UV_SLEEP_REQUIREMENT")))
            std::this_thread::sleep_for(std::chrono::seconds(30));
    }
    for (const std::string &requirement : requirements) {
        if (startsWith(requirement, environment("FAKE_UV_FAIL_REQUIREMENT"))) {
            std::string noise;
            for (int i = 0; i < 60; ++i)
                noise += "   Building wheel for dependency number " + std::to_string(i) + " ...\n";
            writeAll(STDOUT_FILENO, noise);
            writeAll(STDERR_FILENO, "error: Failed to fetch " + requirement +
                                        " with Authorization: Bearer abc.def-123 and token hf_SecretXyz_9\n");
            return 1;
        }
    }
    const fs::path bin = python.parent_path();
    for (const std::string &requirement : requirements) {
        if (startsWith(requirement, "huggingface_hub")) {
            const std::string hf = environment("FAKE_HF_PROGRAM");
            linkTo(bin / "hf", hf.empty() ? self.parent_path() / "fake_hf" : fs::path(hf));
        } else if (startsWith(requirement, "mlx-gen") && environment("FAKE_UV_NO_MLXGEN").empty()) {
            linkTo(bin / "mlxgen", self);
        }
    }
    writeAll(STDOUT_FILENO, "Installed " + std::to_string(requirements.size()) + " packages in 40ms\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string name = fs::path(argv[0]).filename().string();
    const fs::path self = fs::canonical("/proc/self/exe");

    if (name == "python") {
        record("python", arguments);
        if (!environment("FAKE_PYTHON_FAIL").empty()) {
            writeAll(STDERR_FILENO,
                     "Traceback (most recent call last):\nModuleNotFoundError: No module named 'torch'\n");
            return 1;
        }
        return 0;
    }
    if (name == "mlxgen") {
        record("mlxgen", arguments);
        return 0;
    }
    if (arguments.size() >= 4 && arguments[0] == "pip" && arguments[1] == "install")
        return pipInstall(arguments, self);
    record("uv", arguments);
    if (arguments.size() >= 4 && arguments[0] == "venv")
        return venv(arguments, self);
    writeAll(STDERR_FILENO, "error: unexpected arguments\n");
    return 2;
}
