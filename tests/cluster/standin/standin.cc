#include "standin.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace standin {
namespace {

std::string below_root(const char *relative) {
    const char *root = std::getenv("MERVANE_TEST_ROOT");
    return std::string(root != nullptr ? root : "") + relative;
}

} // namespace

std::optional<entry> find(std::string_view key, const std::vector<std::string> &select) {
    std::ifstream in(below_root("/cluster/config"));
    std::optional<entry> found;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first != key)
            continue;
        entry e;
        size_t after_key = line.find(first) + first.size();
        // Skips a single separator, so further spacing survives in rest. For a bare "id" line the
        // start, 3, is clamped to 2 and rest is empty.
        e.rest = line.substr(std::min(line.size(), after_key + 1));
        for (std::string w; words >> w;)
            e.words.push_back(w);
        bool selected = e.words.size() >= select.size();
        for (size_t i = 0; selected && i < select.size(); ++i)
            selected = e.words[i] == select[i];
        // The scan goes on after a match, so a later line overrides an earlier one.
        if (selected)
            found = e;
    }
    return found;
}

std::optional<int> forced_result(const std::string &word) {
    // A lone "!" is ordinary text, while "!-1" forces -1.
    if (word.size() < 2 || word[0] != '!')
        return std::nullopt;
    return std::atoi(word.c_str() + 1);
}

void log_call(const std::string &line) {
    std::string path = below_root("/cluster/calls.log");
    // O_APPEND puts each line at the current end even when several processes log.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

char *copy_string(std::string_view text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

} // namespace standin
