#pragma once

// What the stand-in programs share: whole writes to a descriptor (a test reading a pipe must
// see each write as it was made), the environment, options on the command line, and the
// records a test reads back. Header-only: each .cpp in this folder is a program of its own.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace standin {

inline void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count <= 0)
            return;
        done += size_t(count);
    }
}

// The variable's value, empty when it is not set.
inline std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The argument after `option`, empty when there is none.
inline std::string valueAfter(const std::vector<std::string> &arguments, const std::string &option)
{
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option)
            return arguments[i + 1];
    return {};
}

// Appends the entry as one JSON line, in one write, to the file the variable `logVariable`
// names; nothing when it is not set.
inline void appendRecord(const char *logVariable, const nlohmann::json &entry)
{
    const std::string log = environment(logVariable);
    if (log.empty())
        return;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return;
    writeAll(fd, entry.dump() + "\n");
    ::close(fd);
}

// The program's whole environment, name to value.
inline nlohmann::json environmentObject()
{
    nlohmann::json variables = nlohmann::json::object();
    for (char **entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return variables;
}

} // namespace standin
