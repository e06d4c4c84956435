// What the long-running reference programs do first: stop signals are taken synchronously
// (blocked here, before any thread starts, so every thread inherits the mask), SIGPIPE is
// ignored, and logging goes to standard error, dropping its own failures.
#pragma once

#include "libtoviutil/LogUtils.h"

#include <boost/log/core.hpp>
#include <boost/log/utility/exception_handler.hpp>

#include <pthread.h>
#include <signal.h>

namespace quord {

inline sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

inline void log_to_standard_error() {
    tovi::log::init_logging(true, true, true, tovi::log::norm);
    boost::log::core::get()->set_exception_handler(boost::log::make_exception_suppressor());
}

}  // namespace quord
