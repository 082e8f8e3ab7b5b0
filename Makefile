# vorlap: developer entry points.
#   make demo   install what is missing, build, install, scan the example data
#   make test   native unit tests (ctest), then the R test suite (testthat)
#   make deps   install the toolchain and R packages with apt-get (if missing)
#   make header copy the chief header to inst/include for LinkingTo
#   make agreement  print the table of agreement with PLINK 1.9 and snpStats
#   make clean  remove build products

BUILD    ?= build
RLIB     := $(abspath $(BUILD))/Rlib
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
R        ?= R
RSCRIPT  ?= Rscript

# Debian packages the build and the tests need.
DEB_PKGS := g++ cmake make libgtest-dev libbenchmark-dev r-base-dev \
            r-cran-testthat r-cran-roxygen2 \
            plink1.9 r-bioc-snpstats

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: all deps native native-test install rtest test demo header clean \
        agreement

all: install

deps:
	@missing=""; for p in $(DEB_PKGS); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	else echo "All build and test dependencies are installed."; fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

native: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

native-test: native
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install:
	mkdir -p $(RLIB)
	$(R) CMD INSTALL --no-multiarch --library=$(RLIB) .

# FILTER=name runs only tests/testthat/test-*name*.R
rtest: install
	R_LIBS=$(RLIB) $(RSCRIPT) tools/testthat.R $(FILTER)

test: deps
	$(MAKE) native-test
	$(MAKE) rtest

# A 1,000-permutation scan of the example data: top SNPs and the level
# table on the console, Manhattan and QQ plots as PNG files in build/demo.
demo: deps install
	R_LIBS=$(RLIB) $(RSCRIPT) inst/scripts/demo.R $(abspath $(BUILD))/demo

# The README's agreement table (PLINK 1.9 and snpStats on snpStats' data).
agreement: deps install
	R_LIBS=$(RLIB) $(RSCRIPT) tools/agreement.R

# The installed header must stay byte-identical to src/vorlap.h (a native
# test checks it).
header:
	cp src/vorlap.h inst/include/vorlap.h

clean:
	rm -rf $(BUILD) src/*.o src/*.so vorlap_*.tar.gz vorlap.Rcheck
