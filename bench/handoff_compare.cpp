// Whole-process time and peak memory of one hand-off: quordAgentHelper (with the reference
// agent) against c_helper (with c_agent), both handing to the same minimal daemon, run by run
// in alternating order so that drift hits both alike. Prints medians and the paired ratio.
//
//   handoff_compare [runs]   (default 500)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that every child inherits the XDG_RUNTIME_DIR that main sets before
// starting anything.
extern char** environ;

namespace {

// Wall-clock milliseconds of one whole process, from just before it is spawned until it has been
// reaped.
struct Sample {
    double ms;
};

// argv points into the strings of args, so args must outlive the call; argv[0] is used as a path
// because posix_spawn does not search PATH. With quiet, the child's standard error goes to
// /dev/null. A failed spawn ends this whole program with status 1.
pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Sample run(const std::vector<std::string>& args) {
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = spawn(args, false);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), status);
        std::exit(1);
    }
    // The seconds term makes up for a negative nanosecond difference: start {5 s, 900000000 ns}
    // and end {6 s, 2500000 ns} give 1000 - 897.5 = 102.5 ms.
    return {(end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6};
}

// Peak resident memory in KiB, measured by peak_rss (smaller than what it measures).
long peak_rss(std::vector<std::string> args) {
    // Each argument is wrapped in single quotes so the shell keeps a path as one word. The first
    // number printed is the result; -1 when nothing could be read, as when peak_rss exits 1
    // without printing.
    args.insert(args.begin(), PEAK_RSS);
    std::string command;
    for (const auto& a : args) command += "'" + a + "' ";
    FILE* p = ::popen(command.c_str(), "r");
    long kib = -1;
    if (p == nullptr || std::fscanf(p, "%ld", &kib) != 1) kib = -1;
    if (p != nullptr) ::pclose(p);
    return kib;
}

void wait_for(const std::string& path) {
    struct stat st;
    // At most 1000 tries 5 ms apart, about 5 s; it returns then whether or not the path appeared.
    for (int i = 0; i < 1000 && ::stat(path.c_str(), &st) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Sorts a copy and takes index size/2: with 21 samples that is index 10, the true middle; with an
// even count, the upper of the two middle values.
template <typename T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
    char tmpl[] = "/tmp/quord-handoff-XXXXXX";
    // mkdtemp fills in the X's; the directory becomes the runtime directory of every server and
    // helper spawned after this.
    const std::string domain = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", domain.c_str(), 1);
    const std::string rendezvous = domain + "/rv.sock", c_agent = domain + "/c_agent.sock";

    std::vector<pid_t> servers{spawn({QUORD_AGENT}, true), spawn({C_AGENT, c_agent}, true),
                               spawn({C_RENDEZVOUS, rendezvous}, true)};
    // The reference agent publishes its service under <domain>/xpc/<name>; each helper needs its
    // socket before the first run.
    wait_for(domain + "/xpc/" + AGENT_SERVICE_NAME);
    wait_for(c_agent);
    wait_for(rendezvous);

    const std::vector<std::string> helper{QUORD_AGENT_HELPER, rendezvous};
    const std::vector<std::string> c_helper{C_HELPER, c_agent, rendezvous};
    // Warm-up results are discarded.
    for (int i = 0; i < 20; ++i) {  // warm the page cache and the servers
        run(helper);
        run(c_helper);
    }
    std::vector<double> helper_ms, c_ms, ratios;
    for (int i = 0; i < runs; ++i) {
        Sample h, c;
        // Even pairs run the helper first, odd pairs c_helper first, so neither always gets the
        // second slot.
        if (i % 2 == 0) {
            h = run(helper);
            c = run(c_helper);
        } else {
            c = run(c_helper);
            h = run(helper);
        }
        helper_ms.push_back(h.ms);
        c_ms.push_back(c.ms);
        // A ratio per pair keeps both runs of a pair under the same conditions; its median can
        // differ from the ratio of the two medians.
        ratios.push_back(h.ms / c.ms);
    }
    std::vector<long> helper_rss, c_rss;
    // An odd count, 21, so each median is an actual sample; the servers must still run because
    // both helpers connect to them.
    for (int i = 0; i < 21; ++i) {
        helper_rss.push_back(peak_rss(helper));
        c_rss.push_back(peak_rss(c_helper));
    }
    // Servers are stopped only after all measurements, then reaped before their directory is
    // removed.
    for (pid_t pid : servers) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf '" + domain + "'").c_str());

    std::printf("runs: %d pairs, alternating order\n", runs);
    std::printf("quordAgentHelper: median %.3f ms, peak RSS %ld KiB (max %ld KiB)\n",
                median(helper_ms), median(helper_rss),
                *std::max_element(helper_rss.begin(), helper_rss.end()));
    std::printf("c_helper:         median %.3f ms, peak RSS %ld KiB (max %ld KiB)\n", median(c_ms),
                median(c_rss), *std::max_element(c_rss.begin(), c_rss.end()));
    std::printf("paired ratio (helper / c_helper): median %.3f\n", median(ratios));
    return 0;
}
