// A deep copy of plain data (JSON values); unlike structuredClone it also takes reactive proxies.
export function deepCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T
}
