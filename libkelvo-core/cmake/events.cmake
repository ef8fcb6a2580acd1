# Event records, their JSON form and checks, the EventSink interface and the Event-typed pipe
# sink over libkelvo-pipe.
kelvo_core_area(events DEPS libkelvo-pipe LABELS transport=*)
if(TARGET kelvo-core-events_tests)
  target_link_libraries(kelvo-core-events_tests PRIVATE kelvo-testsupport-pipe)
endif()
