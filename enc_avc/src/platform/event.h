// Events: a signalled/non-signalled flag that threads wait on.
//
// An auto-reset event releases exactly one wait per set: a set that finds threads blocked in a
// wait releases the one that has waited longest, a set that finds none is kept (the event is
// signalled) until the next wait or successful poll consumes it. A manual-reset event stays
// signalled, releasing every wait and poll, until it is reset; a set releases every thread then
// blocked in a wait even when a reset follows at once.
#pragma once

#include <cstdint>

struct PlatEvent;

// Returns null when the event cannot be created.
PlatEvent* plat_event_create(bool manual_reset, bool initially_signalled);
// Accepts null. No thread may be waiting on or setting the event.
void plat_event_close(PlatEvent* event);
void plat_event_set(PlatEvent* event);
void plat_event_reset(PlatEvent* event);
// Waits without a time-out until the event is signalled.
void plat_event_wait(PlatEvent* event);
// Zero time-out test: true when the event was signalled (an auto-reset event is consumed),
// false when it was not, without waiting.
bool plat_event_poll(PlatEvent* event);
// Number of threads blocked in plat_event_wait that no set has released yet; lets a test know
// that a wait has begun.
uint32_t plat_event_blocked_waiters(PlatEvent* event);
