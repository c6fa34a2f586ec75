// The resource a sign-up stamp is minted for: a canonical string of the form's fields, the same
// in the page and on the server, so that a stamp pays for exactly this submission. JSON of a
// fixed list (the form's name first, then the fields in a fixed order) cannot be confused by
// any field's content: no value can pass for a separator or another field.
export const fields = ['name', 'email', 'message'];

export function signupResource(values) {
    return JSON.stringify(['stamp-demo/signup/v1', ...fields.map((f) => String(values[f] ?? ''))]);
}
