/*
 * Prints "seams" or "no seams" by build flag; a seam build (or PROBE_LEAK) first echoes
 * QUILLAN_TEST_PROBE_SEAM.
 */
#include <cstdio>
#include <cstdlib>

int main() {
#if defined(QUILLAN_TEST_SEAMS) || defined(PROBE_LEAK)
  if (const char* v = std::getenv("QUILLAN_TEST_PROBE_SEAM")) std::puts(v);
#endif
  std::puts(
#ifdef QUILLAN_TEST_SEAMS
      "seams"
#else
      "no seams"
#endif
  );
  return 0;
}
