// Ray against boxes and planes; the ground plane; the terrain volume.
const float OFFSET=0.0;
const float BOUND_BORDER=1.0;
uniform vec3 vol_bound[2];
uniform vec4 ground;
float plane_dist(vec4 plane,vec3 p){return dot(plane.xyz,p)+plane.w;}
// Bare slab interval of the box.
vec2 ray_vs_aabb_through(vec3 o,vec3 inv,vec3 bmin,vec3 bmax){
  vec3 t0=(bmin-o)*inv;
  vec3 t1=(bmax-o)*inv;
  vec3 tn=min(t0,t1);
  vec3 tf=max(t0,t1);
  return vec2(max3(tn),min(min(tf.x,tf.y),tf.z));
}
// The interval e clipped to the box; a negative far end means no far limit.
vec2 ray_vs_aabb(vec3 o,vec3 inv,vec2 e,vec3 bmin,vec3 bmax){
  vec2 s=ray_vs_aabb_through(o,inv,bmin,bmax);
  return vec2(max(e.x,s.x),e.y<0.0?s.y:min(e.y,s.y));
}
// As ray_vs_aabb; n becomes the entry face normal, zero when the interval starts inside the box.
vec2 ray_vs_aabb_ia(vec3 o,vec3 inv,vec2 e,inout vec3 n,vec3 bmin,vec3 bmax){
  vec3 t0=(bmin-o)*inv;
  vec3 t1=(bmax-o)*inv;
  vec3 tn=min(t0,t1);
  vec3 tf=max(t0,t1);
  vec2 r=vec2(max(e.x,max3(tn)),e.y<0.0?min(min(tf.x,tf.y),tf.z):min(e.y,min(min(tf.x,tf.y),tf.z)));
  n=vec3(0.0);
  if(tn.x>=r.x) n.x=-sign(inv.x);
  else if(tn.y>=r.x) n.y=-sign(inv.y);
  else if(tn.z>=r.x) n.z=-sign(inv.z);
  return r;
}
// Part of e below the plane (the solid side) and the crossing distance; empty parts come back
// as the reversed input interval.
vec2 ray_vs_plane_ia(vec3 o,vec3 dir,vec2 e,vec4 plane,out float tc){
  float d0=plane_dist(plane,o);
  float dd=dot(plane.xyz,dir);
  vec2 r;
  if(dd==0.0){
    tc=e.x;
    r=d0<=0.0?e:e.yx;
  }else{
    tc=-d0/dd;
    r=dd>0.0?vec2(e.x,min(e.y,tc)):vec2(max(e.x,tc),e.y);
  }
  return ia_empty(r,e);
}
// Refines a distance e toward a plane crossing: 12 halvings of (max(e-1,0), e) keeping the start
// on the origin's side.
float plane_divide(float src,float dst,float dir,float e){
  vec2 r=vec2(max(e-1.0,0.0),e);
  float side=sign(src-dst);
  for(int i=0;i<12;i++){
    float m=0.5*(r.x+r.y);
    if(sign(src+dir*m-dst)==side) r.x=m; else r.y=m;
  }
  return r.x;
}
#ifdef OPT_GROUND
void ray_vs_ground(vec3 o,vec3 dir,vec2 e,inout float out_d,inout vec3 out_n,inout vec2 out_id){
  if(dir.z>=0.0) return;
  float t=-o.z/dir.z;
  if(t>=e.x&&(e.y<0.0||t<e.y)){
    out_d=t;
    out_n=UNIT_Z;
    out_id=vec2(ID_AIR,ID_GROUND);
  }
}
float ray_vs_ground_shadow(vec3 o,vec3 dir,vec2 e){
  if(dir.z>=0.0) return 1.0;
  float t=-o.z/dir.z;
  return (t>=e.x&&(e.y<0.0||t<e.y))?0.0:1.0;
}
#endif
