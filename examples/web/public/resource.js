// The form-bound mode's resource: the challenge, ":" and the JSON array of the form's fields in
// a fixed order, as <stamp-widget bind="name email message"> builds it in the page. JSON of a
// fixed list cannot be confused by any field's content: no value can pass for a separator or for
// another field.
export const fields = ['name', 'email', 'message'];

export function boundResource(challenge, values) {
    return `${challenge}:${JSON.stringify(fields.map((f) => String(values[f] ?? '')))}`;
}
