// Events: a signalled/non-signalled flag that threads wait on.
//
// An auto-reset event releases exactly one wait per set and returns to non-signalled when that
// wait (or a successful poll) consumes it; a set that arrives while nobody waits is kept until
// the next wait. A manual-reset event stays signalled, releasing every wait and poll, until it
// is reset.
#pragma once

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
