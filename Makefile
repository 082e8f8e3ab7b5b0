# vorlap: developer entry points.
#   make demo   install what the package needs (nothing for the tests), install
#               it in your R library, scan the example data
#   make install-user  install the package in your R library (R_LIBS_USER)
#   make cli    put the command-line front end on the PATH (BINDIR)
#   make test   every check: native unit tests (ctest), the same under
#               AddressSanitizer/UBSan, the fuzz harnesses, testthat, and
#               R CMD check --as-cran of the built tarball
#   make sanitize  native unit tests built with ASan + UBSan (build/asan)
#   make fuzz   build the libFuzzer harnesses (build/fuzz) and run each for
#               FUZZ_RUNS inputs from FUZZ_SEED, at most FUZZ_TIME seconds
#   make check  R CMD build (the vignette too), then R CMD check --as-cran
#               --no-manual (build/check)
#   make deps-run  install what the package needs to build and run (apt-get)
#   make deps   install that and every test tool with apt-get (if missing)
#   make header copy the chief header to inst/include for LinkingTo
#   make agreement  print the table of agreement with PLINK 1.9 and snpStats
#   make clean  remove build products

BUILD    ?= build
RLIB     := $(abspath $(BUILD))/Rlib
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
R        ?= R
RSCRIPT  ?= Rscript

# Debian packages the package needs to build and run: R with its compiler
# tool chain (r-base-dev brings g++ and make), htslib through Rhtslib and
# cli for the progress bar.
RUN_PKGS := r-base-dev r-bioc-rhtslib r-cran-cli
# What the checks add: the native test build, the peers the results are
# compared with (data.table's fwrite: the bytes the command line's tables had
# before it wrote them natively), the vignette builder and R CMD check's
# helpers.
TEST_PKGS := g++ cmake make libgtest-dev libbenchmark-dev \
            r-cran-testthat r-cran-roxygen2 r-cran-knitr r-cran-markdown r-cran-data.table \
            plink1.9 plink2 bcftools r-bioc-snpstats \
            r-cran-future.apply clang libclang-rt-14-dev \
            devscripts qpdf tidy
DEB_PKGS := $(RUN_PKGS) $(TEST_PKGS)

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# The user's own R library (the first of R_LIBS_USER), which R puts on its
# library path whenever the folder exists; the front end's link goes to BINDIR.
USER_LIB = $(shell $(RSCRIPT) -e 'cat(path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$$path.sep)[[1]][1]))')
BINDIR  ?= $(HOME)/.local/bin

.PHONY: all deps deps-run install-user cli native native-test install rtest test demo header clean \
        agreement sanitize fuzz-build fuzz check

all: install

# Installs the missing packages of $(1) with the apt-get options $(3).
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $(3) $$missing; \
	else echo "$(2) are installed."; fi
endef

# The demo's packages come without apt's recommended packages (which would
# bring hundreds more); the test tools as CI has always installed them.
deps-run:
	$(call apt_install,$(RUN_PKGS),The build and run dependencies,--no-install-recommends)

deps:
	$(call apt_install,$(DEB_PKGS),All build and test dependencies,)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

native: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

native-test: native
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install:
	mkdir -p $(RLIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(RLIB) .

# The package in the user's own library, where a new R session finds it.
install-user:
	mkdir -p "$(USER_LIB)"
	$(R) CMD INSTALL --preclean --no-multiarch --library="$(USER_LIB)" .

# The command-line front end as BINDIR/vorlap, a link to the installed script
# (which finds its package through the link).
cli:
	@bin="$$($(RSCRIPT) -e 'cat(system.file("bin", "vorlap", package = "vorlap"))')"; \
	if [ -z "$$bin" ]; then echo "cli: vorlap is not installed (make install-user)"; exit 1; fi; \
	mkdir -p "$(BINDIR)" && ln -sfn "$$bin" "$(BINDIR)/vorlap" && \
	echo "$(BINDIR)/vorlap -> $$bin"; \
	case ":$$PATH:" in *":$(BINDIR):"*) ;; \
	  *) echo "Add $(BINDIR) to your PATH: export PATH=\"$(BINDIR):\$$PATH\"";; esac

# FILTER=pattern runs only tests/testthat/test-*pattern*.R (FILTER=vcf,
# FILTER=40-scan, FILTER='vcf|cli': the pattern reaches R quoted)
rtest: install
	R_LIBS=$(RLIB) $(RSCRIPT) tools/testthat.R '$(FILTER)'

test: deps
	$(MAKE) native-test
	$(MAKE) sanitize
	$(MAKE) fuzz
	$(MAKE) rtest
	$(MAKE) check

# ---- Sanitizers, fuzzing, package check -------------------------------------

ASAN_BUILD := $(BUILD)/asan
FUZZ_BUILD := $(BUILD)/fuzz
CHECK_DIR  := $(BUILD)/check
# Fuzzing per harness (ten harnesses): a fixed seed and number of inputs,
# so that the test command is reproducible; a slower machine stops at
# FUZZ_TIME seconds on a prefix of the same input sequence.  Explore with
# e.g. make fuzz FUZZ_SEED=0 FUZZ_RUNS=-1 FUZZ_TIME=600 (0: a random seed).
FUZZ_TIME  ?= 7
FUZZ_SEED  ?= 1
FUZZ_RUNS  ?= 20000
HARNESSES  := cont_main_block discr_main_block cont_counts_block \
              discr_counts_block cont_filter_and_stats \
              discr_filter_and_stats cont_hist_count discr_hist_count \
              read_snp_bin read_snp_csv
# Leak checks stay on; what the embedded R itself keeps allocated at exit is
# suppressed (libR only).  Any other finding stops the program.
SAN_ENV := ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
           LSAN_OPTIONS=suppressions=$(CURDIR)/tests/cpp/lsan.supp \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Test discovery runs the test binary at build time, so the build needs the
# sanitizer settings too.
sanitize:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVORLAP_SANITIZE=ON -DVORLAP_BENCH=OFF
	$(SAN_ENV) cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DVORLAP_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# New inputs go to build/fuzz/corpus/<harness>; the seeds of fuzz/corpus stay
# as they are.  A crash leaves its input as build/fuzz/crash-<harness>-*.
# The harnesses are built for AVX2 on x86-64 (see CMakeLists.txt).
fuzz: fuzz-build
	@if [ "$$(uname -m)" = x86_64 ] && ! grep -qw avx2 /proc/cpuinfo; then \
	  echo "fuzz: skipped, this x86-64 processor has no AVX2"; exit 0; fi; \
	set -e; for h in $(HARNESSES); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$h; \
	  echo "fuzz_$$h: seed $(FUZZ_SEED), $(FUZZ_RUNS) inputs, at most $(FUZZ_TIME) s"; \
	  $(SAN_ENV) $(FUZZ_BUILD)/fuzz/fuzz_$$h -seed=$(FUZZ_SEED) \
	    -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_TIME) \
	    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/crash-$$h- \
	    $(FUZZ_BUILD)/corpus/$$h fuzz/corpus/$$h \
	    > $(FUZZ_BUILD)/fuzz_$$h.log 2>&1 || \
	  { tail -n 40 $(FUZZ_BUILD)/fuzz_$$h.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/fuzz_$$h.log; \
	done; echo "fuzz: every harness ran without a finding"

# The check of the tarball, as CRAN would run it, without the network (the
# clock check needs it) and without the PDF manual.  Fails on any WARNING
# or ERROR; the NOTEs that remain are explained in the README.
check:
	rm -rf $(CHECK_DIR) && mkdir -p $(CHECK_DIR)
	cd $(CHECK_DIR) && MAKEFLAGS=-j$(JOBS) $(R) CMD build $(CURDIR)
	cd $(CHECK_DIR) && _R_CHECK_SYSTEM_CLOCK_=0 \
	  _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  $(R) CMD check --as-cran --no-manual vorlap_*.tar.gz
	@if grep -E '^Status: .*(WARNING|ERROR)' \
	    $(CHECK_DIR)/vorlap.Rcheck/00check.log; then exit 1; fi

# A 1,000-permutation scan of the example data: top SNPs and the level
# table on the console, Manhattan and QQ plots as PNG files in build/demo.
# The package goes to the user's library, and the demo runs from there.
demo: deps-run
	$(MAKE) install-user
	$(RSCRIPT) inst/scripts/demo.R $(abspath $(BUILD))/demo
	@echo "vorlap is installed in $(USER_LIB); make cli puts the command line on the PATH."

# The README's agreement table (PLINK 1.9 and snpStats on snpStats' data).
agreement: deps install
	R_LIBS=$(RLIB) $(RSCRIPT) tools/agreement.R

# The installed header must stay byte-identical to src/vorlap.h (a native
# test checks it).
header:
	cp src/vorlap.h inst/include/vorlap.h

clean:
	rm -rf $(BUILD) src/*.o src/*.so vorlap_*.tar.gz vorlap.Rcheck
