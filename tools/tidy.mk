# clang-tidy on each translation unit, or on each batch of a target's units
# (tools/tidy_batches.py), as a job of the make that runs this file
# (tools/lint.sh does, under the test command's jobserver), its findings in
# a log of its own. A unit or batch is checked again only when it, a header
# of the project, the checks, clang-tidy or the compile commands changed
# since it was last found clean.
#   make -f tools/tidy.mk TREE=BUILD_TREE
# tools/tidy_batches.py has written TREE/clang-tidy/batches.mk and the
# compile commands there first. The checks are named: clang-tidy would look
# for them beside each unit, and a batch lies in the build tree, which may
# be anywhere.
TIDY_DIR := $(TREE)/clang-tidy
.DEFAULT_GOAL := all
include $(TIDY_DIR)/batches.mk
HEADERS := $(shell git ls-files -co --exclude-standard -- 'firmware/*.h' 'sim/*.h' 'tests/*.h')
COMMANDS := $(TIDY_DIR)/compile_commands.json
CLANG_TIDY := $(shell command -v clang-tidy)
CHECK = @clang-tidy -quiet --config-file=$(abspath .clang-tidy) -p $(TIDY_DIR) $(abspath $<) >$(@:.clean=.log) 2>&1 || \
	  { echo "lint: clang-tidy found problems in $(1) (log: $(@:.clean=.log))"; exit 1; }

.PHONY: all
all: $(TIDY_SINGLES:%=$(TIDY_DIR)/%.clean) $(TIDY_BATCHES:%=$(TIDY_DIR)/%.clean)

# A batch's units are its prerequisites too (batches.mk).
$(TIDY_DIR)/batch/%.clean: $(TIDY_DIR)/batch/%.cpp $(HEADERS) .clang-tidy $(CLANG_TIDY) $(COMMANDS)
	$(call CHECK,$(filter-out $< $(HEADERS) .clang-tidy $(CLANG_TIDY) $(COMMANDS),$^))
	@touch $@

$(TIDY_DIR)/%.clean: % $(HEADERS) .clang-tidy $(CLANG_TIDY) $(COMMANDS)
	@mkdir -p $(@D)
	$(call CHECK,$<)
	@touch $@
