#pragma once

#include <cstdint>

namespace cellprobe {

// A local calendar date and time, as the user's clock shows it.
struct LocalDateTime {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 59
  int millisecond = 0;
  int dayOfWeek = 4;  // 0 Sunday to 6 Saturday

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Every wait and every reading of the time goes through a Clock, so that tests
// can run multi-second protocol waits in no time.
class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time in milliseconds since 1970-01-01 00:00:00 UTC.
  virtual std::int64_t NowMilliseconds() const = 0;
  // The local date and time of NowMilliseconds() (the process's time zone).
  virtual LocalDateTime LocalNow() const = 0;
  // Milliseconds since an arbitrary start; wraps at 2^32 like a tick counter.
  virtual std::uint32_t TickCount() const = 0;
  // Waits for the given number of milliseconds.
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};

// The computer's real clock.
class SystemClock final : public Clock {
 public:
  std::int64_t NowMilliseconds() const override;
  LocalDateTime LocalNow() const override;
  std::uint32_t TickCount() const override;
  void Sleep(std::uint32_t milliseconds) override;
};

// A clock that only moves when told to; Sleep advances it instantly.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t startMilliseconds = 0) : now_(startMilliseconds) {}

  std::int64_t NowMilliseconds() const override { return now_; }
  LocalDateTime LocalNow() const override;
  std::uint32_t TickCount() const override { return static_cast<std::uint32_t>(ticks_); }
  void Sleep(std::uint32_t milliseconds) override { Advance(milliseconds); }

  void Advance(std::int64_t milliseconds) {
    now_ += milliseconds;
    ticks_ += milliseconds;
  }
  void SetNow(std::int64_t milliseconds) { now_ = milliseconds; }
  // Sets the wall clock so that LocalNow() returns the given local date and time.
  void SetLocalNow(const LocalDateTime& local);

 private:
  std::int64_t now_;
  std::int64_t ticks_ = 0;
};

// Conversions between UTC milliseconds and local date and time (process time zone).
LocalDateTime ToLocalDateTime(std::int64_t utcMilliseconds);
std::int64_t FromLocalDateTime(const LocalDateTime& local);

// Parses "YYYY-MM-DDTHH:MM:SS" into a local date and time; false when malformed or not a real
// calendar date and time.
bool ParseLocalDateTime(const char* text, LocalDateTime* out);

}  // namespace cellprobe
