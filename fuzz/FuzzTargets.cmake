# The fuzz targets: NAME|library it needs|mutations the replay test adds to its corpus.
# Each NAME has NAME_fuzzer.cpp here and its corpus in corpus/NAME/. Both the libFuzzer build
# (CMakeLists.txt beside this file) and the replay tests (tests/fuzz) read this list.
set(VEXA_FUZZ_TARGETS
  "usb_descriptor|vexa_internal|20000"
  "string_descriptor|vexa_internal|20000"
  "configuration_walk|vexa_internal|5000"
  "dfu_functional_descriptor|vexa_internal|20000"
  "dfu_engine|vexa_internal|3000"
  "firmware_file|vexa_internal|20000"
  "emulated_device|vexa_internal|3000"
  "parameter_message|vexa_host|5000"
  "value_parser|vexa_host|5000"
  "profile|vexa_host|5000")
