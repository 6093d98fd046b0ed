import { call } from './client';

// Signed call-signalling records; delivering them to the other side is the caller's business.
export interface CallOffer {
  callId: string;
  callerPeerId: string;
  calleePeerId: string;
  sdp: string;
  timestamp: number;
  signature: number[];
}

export interface CallHangup {
  callId: string;
  senderPeerId: string;
  reason: string;
  timestamp: number;
  signature: number[];
}

export interface IceCandidate {
  callId: string;
  senderPeerId: string;
  candidate: string;
  sdpMid: string | null;
  sdpMlineIndex: number | null;
  timestamp: number;
  signature: number[];
}

export const callingApi = {
  startCall: (calleePeerId: string, sdp: string) => call<CallOffer>('start_call', { calleePeerId, sdp }),
  answerCall: (callId: string, callerPeerId: string, sdp: string) =>
    call<CallOffer>('answer_call', { callId, callerPeerId, sdp }),
  hangupCall: (callId: string, reason?: string) => call<CallHangup>('hangup_call', { callId, reason }),
  sendIceCandidate: (callId: string, candidate: string, sdpMid?: string | null, sdpMlineIndex?: number | null) =>
    call<IceCandidate>('send_ice_candidate', { callId, candidate, sdpMid, sdpMlineIndex }),
  processOffer: (offer: CallOffer) => call<null>('process_offer', { ...offer }),
  processAnswer: (answer: CallOffer) => call<null>('process_answer', { ...answer }),
  processHangup: (hangup: CallHangup) => call<null>('process_hangup', { ...hangup }),
  processIceCandidate: (params: IceCandidate) => call<null>('process_ice_candidate', { params }),
};
