// A stream buffer for tests that keeps every byte written, and the byte count at each flush.
#pragma once

#include <streambuf>
#include <string>
#include <vector>

namespace silnia {

class RecordingOutput : public std::streambuf {
public:
    std::string bytes;
    std::vector<std::size_t> flushes;
    std::size_t flushed() const { return flushes.empty() ? 0 : flushes.back(); }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) bytes += traits_type::to_char_type(c);
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        bytes.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int sync() override {
        flushes.push_back(bytes.size());
        return 0;
    }
};

}  // namespace silnia
