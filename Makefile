# Developer entry points: `make demo` runs the example, `make check` every test.
# Both install what is missing from Debian's packages first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup demo check rcheck exports bench clean

setup:
	@KELDRA_BUILD=$(abspath $(BUILD)) tools/setup.sh

# Installs a built tarball into a private library: nothing is compiled in src/.
demo: setup
	@echo "demo: building the package into $(BUILD)/demo-lib (logs in $(BUILD)/logs/demo)"
	@JOBS=$(JOBS) tools/install-package.sh $(BUILD)/demo $(BUILD)/demo-lib $(BUILD)/logs/demo
	@R_LIBS=$(BUILD)/demo-lib Rscript --vanilla tools/demo.R

check: setup
	@KELDRA_BUILD=$(abspath $(BUILD)) JOBS=$(JOBS) tools/check.sh

# The R package check, as CRAN runs it, on a built tarball.
rcheck: setup
	@mkdir -p $(BUILD)/rcheck
	tools/stage-package.sh $(BUILD)/rcheck/source
	cd $(BUILD)/rcheck && R CMD build --no-build-vignettes --no-manual source && \
	  MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual keldra_*.tar.gz

# Regenerates the R wrappers after a binding in src/r/ changed.
exports:
	Rscript tools/regen-exports.R

bench: setup
	cmake -S . -B $(BUILD)/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)/plain -j $(JOBS) --target keldra_bench
	$(BUILD)/plain/keldra_bench

clean:
	rm -rf $(BUILD) src/*.o src/*/*.o src/*.so
