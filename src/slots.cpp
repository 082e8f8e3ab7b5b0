// slots.cpp: the test-code table, the test slot table with its files, the argument checks and the console texts of the scans.
//
// The code table names every test with its p-value and quantile-count
// forms.  The typed test functions are wrapped by small adapters that take
// the untyped summary of PvalueFn / QcountFn, so no function pointer is ever
// cast.  The set-up and tear-down of the per-test output files live here
// too, with the console texts of each scan kind.
#include <cerrno>
#include <climits>
#include <cstddef>

#include <fcntl.h>
#include <unistd.h>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R_ext/Print.h>

#include "slots.h"
#include "vorlap.h"

// The console texts of the scans, all printed here; the R side recognises
// them by their exact words and keeps them in one named list, so a change
// here is a change there.  <entry> names the entry point.
//   "vorlap: <entry>: <count> is negative (<value>); nothing was done\n"
//   "vorlap: <entry>: n_qtests + n_ptests is too large; nothing was done\n"
//   "vorlap: <entry>: n_rep is <n>, but replicate 0 (the observed
//    phenotype) is needed; nothing was done\n"
//   "vorlap: <entry>: test slot <i> has no test function; nothing was done\n"
//   "vorlap: test code <code> at position <i> is not a quantitative test\n"
//    (or "case-control test")
//   "vorlap: <entry>: not enough memory for the scratch of this call;
//    nothing was done\n"
//   "Open file  error" then "<path>\n"  quantitative scan, a file not opened
//   "<path>\n"                          quantitative scan, a file opened
//   "Open error"                        case-control scan, a file not opened
//   "Writing ERROR"                     a file row could not be completed
// (The readers and get_Stat_Quant print their own texts, in readers.cpp
// and counting.cpp.)
namespace {

template <typename S, double (*F)(const S *, double *)>
double pvalue_of(const void *summary, double *statistic_out) {
    return F(static_cast<const S *>(summary), statistic_out);
}

template <typename S,
          int (*F)(const S *, const double *, int *, int, int, double *)>
int qcount_of(const void *summary, const double *quantiles, int *counts,
              int n_ind, int n_levels, double *statistic_out) {
    return F(static_cast<const S *>(summary), quantiles, counts, n_ind,
             n_levels, statistic_out);
}

bool is_of_kind(vorlap_scan::Kind kind, int code) {
    if (kind == vorlap_scan::Kind::quantitative)
        return code >= VORLAP_CONT_FIRST && code <= VORLAP_CONT_LAST;
    return code >= VORLAP_DISCR_FIRST && code <= VORLAP_DISCR_LAST;
}

}  // namespace

const TestCode vorlap_test_codes[VORLAP_N_CODES] = {
    {"", nullptr, nullptr},
    {"F", pvalue_of<ContSummary, F_Pvalue>,
     qcount_of<ContSummary, F_Q_count>},
    {"Reg", pvalue_of<ContSummary, Reg_Pvalue>,
     qcount_of<ContSummary, Reg_Q_count>},
    {"Armitage_Add", pvalue_of<DiscrTable, Armitage_Add_Pvalue>,
     qcount_of<DiscrTable, Armitage_Add_Q_count>},
    {"Armitage_Dom", pvalue_of<DiscrTable, Armitage_Dom_Pvalue>,
     qcount_of<DiscrTable, Armitage_Dom_Q_count>},
    {"Armitage_Rec", pvalue_of<DiscrTable, Armitage_Rec_Pvalue>,
     qcount_of<DiscrTable, Armitage_Rec_Q_count>},
    {"Chi1_Add", pvalue_of<DiscrTable, Chi1_Add_Pvalue>,
     qcount_of<DiscrTable, Chi1_Add_Q_count>},
    {"Chi1_Dom", pvalue_of<DiscrTable, Chi1_Dom_Pvalue>,
     qcount_of<DiscrTable, Chi1_Dom_Q_count>},
    {"Chi1_Rec", pvalue_of<DiscrTable, Chi1_Rec_Pvalue>,
     qcount_of<DiscrTable, Chi1_Rec_Q_count>},
    {"Gen", pvalue_of<DiscrTable, Gen_Pvalue>,
     qcount_of<DiscrTable, Gen_Q_count>},
    {"HWE_cases", pvalue_of<DiscrTable, HWE_cases_Pvalue>,
     qcount_of<DiscrTable, HWE_cases_Q_count>},
};

namespace vorlap_scan {

bool counts_are_valid(const char *entry, const NamedCount *counts,
                      std::size_t n_counts) {
    for (std::size_t i = 0; i < n_counts; ++i) {
        if (counts[i].value < 0) {
            Rprintf("vorlap: %s: %s is negative (%d); nothing was done\n",
                    entry, counts[i].name, counts[i].value);
            return false;
        }
    }
    return true;
}

bool test_count(const char *entry, int n_qtests, int n_ptests, int *n_tests) {
    const NamedCount counts[] = {{"n_qtests", n_qtests},
                                 {"n_ptests", n_ptests}};
    if (!counts_are_valid(entry, counts, 2)) return false;
    const long long total = static_cast<long long>(n_qtests) + n_ptests;
    if (total > INT_MAX) {
        Rprintf("vorlap: %s: n_qtests + n_ptests is too large; nothing was "
                "done\n",
                entry);
        return false;
    }
    *n_tests = static_cast<int>(total);
    return true;
}

bool replicates_are_valid(const char *entry, int n_rep) {
    if (n_rep >= 1) return true;
    Rprintf("vorlap: %s: n_rep is %d, but replicate 0 (the observed "
            "phenotype) is needed; nothing was done\n",
            entry, n_rep);
    return false;
}

bool slots_are_complete(const char *entry, const TestSlot *slots,
                        int n_qtests, int n_ptests, bool q_needs_pvalue) {
    for (int i = 0; i < n_qtests + n_ptests; ++i) {
        const bool is_q = i < n_qtests;
        const bool ok = (is_q ? slots[i].qcount != nullptr : true) &&
                        ((is_q && !q_needs_pvalue) || slots[i].pvalue != nullptr);
        if (!ok) {
            Rprintf("vorlap: %s: test slot %d has no test function; nothing "
                    "was done\n",
                    entry, i + 1);
            return false;
        }
    }
    return true;
}

bool codes_are_valid(Kind kind, const int *test_codes, int n_tests) {
    for (int i = 0; i < n_tests; ++i) {
        if (!is_of_kind(kind, test_codes[i])) {
            Rprintf("vorlap: test code %d at position %d is not a %s test\n",
                    test_codes[i], i + 1,
                    kind == Kind::quantitative ? "quantitative"
                                               : "case-control");
            return false;
        }
    }
    return true;
}

void open_slots(Kind kind, const int *test_codes, const int *write_flags,
                char **paths, int n_qtests, int n_ptests,
                const double *quantiles, const int *quant_offsets,
                TestSlot *slots) {
    const int n_tests = n_qtests + n_ptests;
    for (int i = 0; i < n_tests; ++i) {
        TestSlot &slot = slots[i];
        const TestCode &code = vorlap_test_codes[test_codes[i]];
        slot.pvalue = code.pvalue;
        slot.qcount = code.qcount;
        slot.quantiles = i < n_qtests ? quantiles + quant_offsets[i] : nullptr;
        slot.fd = -1;
        if (write_flags[i] == 0) continue;
        // Append to an existing file; never create or truncate one.
        slot.fd = open(paths[i], O_WRONLY | O_APPEND | O_NOFOLLOW);
        if (kind == Kind::quantitative) {
            if (slot.fd == -1) Rprintf("Open file  error");
            Rprintf("%s\n", paths[i]);
        } else if (slot.fd == -1) {
            Rprintf("Open error");
        }
    }
}

void close_slots(TestSlot *slots, int n_tests) {
    for (int i = 0; i < n_tests; ++i) {
        if (slots[i].fd != -1) {
            close(slots[i].fd);
            slots[i].fd = -1;
        }
    }
}

void pvalue_slots(const int *test_codes, int n_tests, TestSlot *slots) {
    for (int i = 0; i < n_tests; ++i) {
        slots[i].quantiles = nullptr;
        slots[i].fd = -1;
        slots[i].pvalue = vorlap_test_codes[test_codes[i]].pvalue;
        slots[i].qcount = nullptr;
    }
}

void write_row(int fd, const double *row, int n_values) {
    // A write may take fewer bytes than asked (a signal, a full pipe); the
    // rest of the row follows until it is complete.  A write that makes no
    // progress is retried a few times before the row is given up.
    constexpr int max_idle_writes = 8;
    const char *next = reinterpret_cast<const char *>(row);
    std::size_t left =
        static_cast<std::size_t>(n_values) * sizeof(double);
    int idle = 0;
    while (left > 0) {
        const ssize_t written = write(fd, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
            idle = 0;
        } else if (written == -1 && errno == EINTR) {
            continue;
        } else if (written == 0 && ++idle < max_idle_writes) {
            continue;
        } else {
            Rprintf("Writing ERROR");
            return;
        }
    }
}

void write_rows(const TestSlot *slots, int n_tests, const double *rows_of_tests,
                int n_rep) {
    const std::size_t stride = static_cast<std::size_t>(n_rep);
    for (int t = 0; t < n_tests; ++t)
        if (slots[t].fd != -1)
            write_row(slots[t].fd, rows_of_tests + static_cast<std::size_t>(t) * stride,
                      n_rep);
}

void report_no_memory(const char *entry) {
    Rprintf("vorlap: %s: not enough memory for the scratch of this call; "
            "nothing was done\n",
            entry);
}

}  // namespace vorlap_scan
