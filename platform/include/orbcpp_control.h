/*
 * Test control of the C++ binding. Nothing in the POA layer uses it.
 */
#ifndef ORBCPP_CONTROL_H
#define ORBCPP_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Lets the next `skip` wz_new calls succeed and makes the `count` calls
 * after them return null (count < 0: every call until the next
 * ORBCPP_fail_allocations; count 0: no faults). Thread-safe. */
void ORBCPP_fail_allocations(long skip, long count);

#ifdef __cplusplus
}
#endif

#endif /* ORBCPP_CONTROL_H */
