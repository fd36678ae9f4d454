declare const reportedName: unique symbol

// A name a unit reported that the page's tables do not know (a fan speed "3", an hvac mode of
// its own), kept as it came so the page can still show it. Only `reported` makes one, so a room's
// mode or fan is always either a name the tables know or such a text.
export type Reported = string & { readonly [reportedName]: true }

export const reported = (name: string): Reported => name as Reported
