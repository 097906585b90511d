"""The end-to-end harness of the updater, as modules used by the tests, the demo and the benchmark.

  settings  what a run is given (build tree, port, key, where failures' screenshots go)
  texts     the names, addresses and user-visible texts the updater is checked against
  server    the scripted HTTP server: per-path answers, with hooks and faults of the wire
  webserver Apache with mod_php, laid out as the maker's update server
  wine      the Wine session scripts/lib.sh opened: starting and ending programs in it
  windows   window listings through wininspect, and views of the update window and boxes
  release   releases: the new executable, its signed statement, another key
  cases     the common test case: a fresh application folder, the updater started, the folder check
  faults    the server behaviours that break a transfer, each defined once

Standard library only. Every wait is bounded: polls have a deadline, server handlers give up
after a fixed time, and the processes a test starts are ended in its clean-up.
"""
