// Captures what the logging facade writes to standard error, as message texts.
#pragma once

#include "libtoviutil/LogUtils.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A stream buffer that other threads may write while the test reads it.
class LockedBuffer : public std::streambuf {
public:
    std::string str() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    int overflow(int c) override {
        if (c != traits_type::eof()) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.push_back(static_cast<char>(c));
        }
        return c;
    }
    std::streamsize xsputn(const char* p, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(p, static_cast<size_t>(n));
        return n;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class LogCapture {
public:
    LogCapture() : saved_(std::clog.rdbuf(&buffer_)) {
        tovi::log::init_logging(true, true, true, tovi::log::warn);
    }
    ~LogCapture() { std::clog.rdbuf(saved_); }

    // The message part of every record line so far ("[ error] " and what precedes it removed).
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("] [ error] ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 11));
        }
        return out;
    }
    bool wait_for_count(size_t count, int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (messages().size() < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::string text() { return buffer_.str(); }

private:
    LockedBuffer buffer_;
    std::streambuf* saved_;
};

}  // namespace testsupport
