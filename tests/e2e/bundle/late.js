// A script of the bundle itself: admitted by the policy.
window.__externalRan = true;
