// The sign-up page: <stamp-widget> does the work, holds the submission until it is done, sends
// the form and shows a refusal; the page only shows the server's welcome.
const form = document.getElementById('signup');
const status = document.getElementById('status');

form.addEventListener('stamp-accepted', async ({ detail: { response } }) => {
    const answer = await response.json();
    status.textContent = `Accepted: ${answer.message}`;
    status.className = 'accepted';
    window.lastAnswer = answer;
});
