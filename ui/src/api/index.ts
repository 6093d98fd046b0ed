// The command client: one wrapper group per backend command family, the
// bridge for commands without a wrapper, and the error text helper.
export { invoke, listen } from './bridge';
export { call } from './client';
export { errorDetail, getErrorMessage, type ErrorResponse } from './errors';
export { accountsApi } from './accounts';
export { identityApi, type CreateIdentityRequest } from './identity';
export { networkApi } from './network';
export { contactsApi, type NewContact } from './contacts';
export { postsApi } from './posts';
export { feedApi } from './feed';
export { mediaApi } from './media';
export { commentsApi } from './comments';
export { boardsApi } from './boards';
export { systemApi } from './system';
export { messagingApi, type Conversation, type Message, type SendResult } from './messaging';
export { callingApi, type CallOffer, type CallHangup, type IceCandidate } from './calling';
