// Dates parsed, shifted, compared and formatted (local dates without a zone, so the machine's
// zone does not matter).
import dayjs from "dayjs";

export function results() {
    const start = dayjs("2024-03-15T10:20:30");
    const later = start.add(45, "day").subtract(3, "hour");
    return {
        start: start.format("YYYY-MM-DD HH:mm:ss dddd MMMM"),
        later: later.format("YYYY-MM-DD HH:mm [Q]Q"),
        diffDays: later.diff(start, "day"),
        diffMonths: later.diff(start, "month", true).toFixed(4),
        startOfMonth: later.startOf("month").format("YYYY-MM-DD"),
        endOfYear: start.endOf("year").format("YYYY-MM-DD HH:mm:ss.SSS"),
        before: start.isBefore(later),
        leap: dayjs("2024-02-01").daysInMonth(),
        valid: [dayjs("2024-13-45").isValid(), dayjs("not a date").isValid()],
    };
}
