declare const carried: unique symbol

// A value that carries a type for the compiler and nothing at run time: the tables of operations
// and events name each entry once, as a key, and give its types as the value.
export interface Carrier<T> {
  readonly [carried]?: T
}

export const carry = <T>(): Carrier<T> => ({})

export type Carried<C> = C extends Carrier<infer T> ? T : never
