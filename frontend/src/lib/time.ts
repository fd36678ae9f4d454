// Every date and time the pages show, in the Chinese form and the machine's time zone, whatever
// locale the machine runs under: without a locale, toLocaleString() under a fresh Debian's C.UTF-8
// writes "12/17/2026, 11:03:07 AM".

const WEEKDAYS = ['星期日', '星期一', '星期二', '星期三', '星期四', '星期五', '星期六']
const two = (n: number) => String(n).padStart(2, '0')

// "11:03:07", on a 24-hour clock.
export function timeText(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

// "2026/12/17 11:03:07"; month and day without a leading zero ("2026/1/5 09:03:07").
export function dateTimeText(d: Date): string {
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ${timeText(d)}`
}

// The dashboard's clock: "12月17日 星期四 11:03".
export function clockText(d: Date): string {
  return `${d.getMonth() + 1}月${d.getDate()}日 ${WEEKDAYS[d.getDay()]} ${two(d.getHours())}:${two(d.getMinutes())}`
}
