# One GoogleTest program per target, its tests labelled by the name of their suite:
#   *GuiTest*                 -> gui          (a real window; run under Xvfb)
#   *FixedPort*               -> integration, sharing the runtime_ports lock
#   *IntegrationTest*         -> integration  (real processes, sockets, servers)
#   anything else             -> unit
function(stagora_add_gtest target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(common DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${target} ${common}
    TEST_FILTER "-*Integration*:*Gui*:*FixedPort*"
    TEST_LIST ${target}_unit
    PROPERTIES LABELS unit TIMEOUT 120)
  gtest_discover_tests(${target} ${common}
    TEST_FILTER "*IntegrationTest*-*FixedPort*:*Gui*"
    TEST_LIST ${target}_integration
    PROPERTIES LABELS integration TIMEOUT 300)
  gtest_discover_tests(${target} ${common}
    TEST_FILTER "*FixedPort*"
    TEST_LIST ${target}_ports
    PROPERTIES LABELS integration RESOURCE_LOCK runtime_ports TIMEOUT 300)
  gtest_discover_tests(${target} ${common}
    TEST_FILTER "*GuiTest*-*Keyboard*:*Pointer*"
    TEST_LIST ${target}_gui
    PROPERTIES LABELS gui TIMEOUT 300)
  # Keyboard tests type real keys into the focused window and pointer tests move the real pointer
  # over it: no other test's window may take the display's focus or lie under the pointer
  # meanwhile, so they run alone.
  gtest_discover_tests(${target} ${common}
    TEST_FILTER "*GuiTest*Keyboard*:*GuiTest*Pointer*"
    TEST_LIST ${target}_keyboard
    PROPERTIES LABELS gui RUN_SERIAL TRUE TIMEOUT 300)
endfunction()
