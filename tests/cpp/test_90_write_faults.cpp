// Per-test files that do not take a row as asked: a device that refuses
// every write (disk full), and a pipe whose writes are cut short and
// interrupted by signals.  The scans report what failed and still compute
// every output; what can be completed is completed.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "r_session.h"
#include "vorlap.h"

namespace {

// One SNP of six individuals with n_rep trait replicates, Reg as the only
// (P) test, its rows going to `path`.
struct RegScan {
    std::vector<int> geno{0, 0, 1, 1, 2, 2};
    std::vector<double> pheno;
    int n_ind = 6, n_snp = 1, max_missing = 0, n_rep, n_levels = 1;
    double hwe_max = 100.0, maf_min = 0.05;
    std::vector<double> levels{0.05};
    int code = VORLAP_REG, flag = 1, n_qtests = 0, n_ptests = 1;
    std::vector<int> level_counts;
    double pvalue = -7.0, hwe = -7.0, maf = -7.0;
    int status = -7, exceed = -7;

    explicit RegScan(int replicates) : n_rep(replicates) {
        const double orders[3][6] = {
            {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {1, 3, 2, 5, 4, 6}};
        for (int r = 0; r < n_rep; ++r)
            for (int i = 0; i < n_ind; ++i)
                pheno.push_back(orders[r % 3][i] + 0.001 * (r / 3));
        level_counts.assign(static_cast<std::size_t>(n_rep), 0);
    }

    std::string run(const std::string &path) {
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        char *paths[] = {text.data()};
        const int zero_offset = 0;
        return vorlap_test::console_of([&] {
            cont_main_block(geno.data(), &n_ind, &n_snp, &max_missing, &hwe_max,
                            &maf_min, pheno.data(), &n_rep, levels.data(),
                            &n_levels, &code, &flag, paths, &n_qtests,
                            &n_ptests, nullptr, &zero_offset,
                            level_counts.data(), &pvalue, &status, &hwe, &maf,
                            &exceed);
        });
    }
};

std::string temp_path(const char *name) {
    return ::testing::TempDir() + "vorlap_" + name + "_" +
           std::to_string(getpid());
}

std::vector<char> file_bytes(const std::string &path) {
    std::vector<char> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

// The same scan into a regular file: the reference outputs and row.
RegScan reference(int n_rep, std::vector<char> *row) {
    RegScan ref(n_rep);
    const std::string path = temp_path("reference");
    std::fclose(std::fopen(path.c_str(), "wb"));
    ref.run(path);
    *row = file_bytes(path);
    std::remove(path.c_str());
    return ref;
}

void no_op(int) {}

}  // namespace

TEST(WriteFaults, ARefusedRowIsReportedAndTheScanStillCounts) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::vector<char> row;
    const RegScan ref = reference(7, &row);
    ASSERT_EQ(row.size(), 7u * 8u);

    RegScan full(7);
    const std::string console = full.run("/dev/full");
    // The open succeeds (the path is echoed), the one row is refused.
    EXPECT_EQ(console, "/dev/full\nWriting ERROR");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.pvalue, ref.pvalue);
    EXPECT_EQ(full.exceed, ref.exceed);
    EXPECT_EQ(full.level_counts, ref.level_counts);
}

TEST(WriteFaults, ShortAndInterruptedWritesAreCompleted) {
    // A row of 200,000 doubles into a pipe of 64 KiB that a slow reader
    // drains: the write blocks, and signals (no SA_RESTART) keep cutting it
    // short or interrupting it before any byte went through.
    const int n_rep = 200000;
    std::vector<char> row;
    const RegScan ref = reference(n_rep, &row);
    ASSERT_EQ(row.size(), static_cast<std::size_t>(n_rep) * 8u);

    const std::string fifo = temp_path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int sig = SIGRTMIN + 3;
    struct sigaction action {}, previous {};
    action.sa_handler = no_op;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(sig, &action, &previous), 0);

    // The read end, and a spare write end that keeps the reader from
    // seeing the end of the pipe before the scan has opened it; both open
    // at once, so no signal can meet a blocking open.
    const int rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    const int spare = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(spare, 0);
    ASSERT_EQ(fcntl(rfd, F_SETFL, fcntl(rfd, F_GETFL) & ~O_NONBLOCK), 0);

    std::vector<char> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[1000];
        ssize_t n;
        do {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            n = read(rfd, buf, sizeof buf);
            if (n > 0) got.insert(got.end(), buf, buf + n);
        } while (n > 0 || (n < 0 && errno == EINTR));
    });
    const pthread_t writer = pthread_self();
    std::thread signaller([&] {
        while (!done.load()) {
            pthread_kill(writer, sig);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    RegScan piped(n_rep);
    const std::string console = piped.run(fifo);
    done.store(true);
    signaller.join();
    close(spare);
    reader.join();
    close(rfd);
    sigaction(sig, &previous, nullptr);
    std::remove(fifo.c_str());

    EXPECT_EQ(console, fifo + "\n");  // no "Writing ERROR"
    EXPECT_EQ(got, row);
    EXPECT_EQ(piped.pvalue, ref.pvalue);
    EXPECT_EQ(piped.level_counts, ref.level_counts);
}
